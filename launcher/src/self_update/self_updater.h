// The launcher's self-updater: checks the signed update feed, downloads the
// package, checks its signature and puts the new bundle in the place of the
// running one. Restarting is the caller's (restart.h).
//
// The check, as the feed server sees it: the feed addresses are tried in
// order, each with its variables replaced (expand_feed_address) and sent as
// a GET with Accept "application/json". An address that gives no answer,
// or a body that is no feed, is passed over and its failure remembered; a
// status outside 200..299 is passed over and nothing remembered; 204 ends
// the check with no update; the first feed read ends the loop. With no feed
// the check fails with the last remembered failure, else
// kNoValidReleaseText. The package is looked up before the version rule,
// so a feed without this platform's package fails even when it is not
// newer.
//
// Bounds: a feed body over kMaxFeedBytes and a package over
// kMaxPackageBytes are refused as soon as their announced length or the
// bytes received show it; a request ends when nothing arrives for the stall
// bound or when its bytes crawl below the low-speed floor; a feed exchange
// also has a bound on its whole time. Nothing is retried. A redirect from an https:// address is
// followed only to another https:// address.
//
// The feed is not signed, so the install trusts nothing of it that the
// signed package does not confirm: the offered version must be newer than
// the running launcher, and the package's own VERSION must name exactly
// that version (else a changed feed could offer an old signed release as
// a new one).
//
// The install first removes the work folders that earlier installs left
// (work_folder.h) and makes a new one beside the running bundle (so that
// the swap stays on one file system), downloads the package into a memory
// file of its own (memfd) and seals it against every change once the
// download ends, checks the signature before anything is unpacked, unpacks
// those very bytes into the work folder (nothing, the player's own programs
// included, can change a sealed file, so what is unpacked is what the
// signature was checked over), checks that the result is a bundle of the
// offered version, exchanges it with the running bundle in one step and
// removes the old one. The package takes memory while the install runs
// (at most max_package_bytes). Any failure leaves the running bundle as it
// was and removes the work folder, unless an exchange undone left it
// holding what another program put at the bundle's name (WorkFolder::keep).
// An install can be stopped until the exchange (kInstallStoppedText); once
// the new bundle is in place it finishes.
//
// Thread: a SelfUpdater is immutable; check and install block the calling
// thread while they wait for the network; the cancel flag may be set from
// any thread.
#ifndef LAUNCHER_SELFUPDATE_SELF_UPDATER_H_
#define LAUNCHER_SELFUPDATE_SELF_UPDATER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/self_update/bundle.h"
#include "launcher/src/self_update/minisign.h"
#include "launcher/src/self_update/update_feed.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/engine/semver.h"

namespace launcher {

inline constexpr uint64_t kMaxFeedBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;

inline constexpr std::string_view kUpdatesOffText =
    "Launcher updates are off: this launcher was built without the update signer's key";
inline constexpr std::string_view kNoValidReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kInstallStoppedText =
    "The launcher update was stopped before it was put in place";

struct SelfUpdaterOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // A request ends when no byte of its answer arrives for this long, and
  // when less than the transfer's low-speed floor (4096 bytes per second
  // over 60 s, see http_transfer.h) arrives.
  std::chrono::milliseconds stall_timeout{60000};
  // The whole exchange of one feed address.
  std::chrono::milliseconds feed_timeout{120000};
  uint64_t max_feed_bytes = kMaxFeedBytes;
  uint64_t max_package_bytes = kMaxPackageBytes;
  UnpackLimits unpack;
  // How the new bundle takes the old one's place; tests make it fail.
  ExchangeFn exchange = exchange_paths;
  // Tests only: the certificates to trust instead of the system's (a file
  // in PEM form); empty: the system's.
  std::string ca_file;
  // Tests only: the time source of the stall and low-speed bounds; empty:
  // the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Where installs note the work folders they make (work_folder.h):
  // work_folder_notes of the launcher's settings folder. Empty: installs
  // are refused.
  std::filesystem::path work_notes;
  // Tests only: called with the package's descriptor once its signature
  // has been checked, before anything is unpacked.
  std::function<void(int package)> on_verified;
};

// What the feed offers.
struct OfferedUpdate {
  quarvelle::SemVer version;
  std::optional<std::string> notes;
  FeedPackage package;
};

using UpdaterResult = quarvelle::Expected<void, std::string>;

class SelfUpdater {
 public:
  // A self-updater for the feed `endpoints`, the key `pubkey` (the Base64
  // of a minisign public-key file), the running launcher's
  // `current_version` and `user_agent`. Errors: kUpdatesOffText for an
  // empty key, the key's text (read_minisign_public_key), "no launcher
  // update feed is configured",
  // an unreadable version or a user agent with control characters.
  static quarvelle::Expected<SelfUpdater, std::string> build(std::vector<std::string> endpoints,
                                                             std::string_view pubkey,
                                                             std::string_view current_version,
                                                             std::string user_agent,
                                                             SelfUpdaterOptions options = {});

  // The update the feed offers, none when there is nothing newer, or the
  // failure's text (see the file comment). A request ends soon after
  // `cancel` (may be null) reads true.
  quarvelle::Expected<std::optional<OfferedUpdate>, std::string> check(
      const std::atomic<bool>* cancel = nullptr) const;

  // Installs `update` in the place of the bundle folder `bundle` (links
  // resolved). Answers the new launcher's executable inside it. Errors:
  // "Download request failed with status: {code} {reason}", the
  // download's, the signature's (minisign.h), unpacking's and swapping's
  // texts (bundle.h), a refusal of the version ("The launcher update was
  // refused: ..."), and kInstallStoppedText once `cancel` (may be null)
  // reads true before the exchange.
  quarvelle::Expected<std::filesystem::path, std::string> install(
      const OfferedUpdate& update, const std::filesystem::path& bundle,
      const std::atomic<bool>* cancel = nullptr) const;

  const quarvelle::SemVer& current_version() const { return current_; }

 private:
  SelfUpdater(std::vector<std::string> endpoints, MinisignPublicKey key, quarvelle::SemVer current,
              std::string user_agent, SelfUpdaterOptions options);

  // Downloads the package into a memory file; answers it sealed.
  quarvelle::Expected<quarvelle::UniqueFd, std::string> download(
      const FeedPackage& package, const std::atomic<bool>* cancel) const;

  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  quarvelle::SemVer current_;
  std::string user_agent_;
  SelfUpdaterOptions options_;
};

// "brackenhue-launcher-updater/{version}".
std::string self_updater_user_agent(std::string_view launcher_version);

// What the check and the install refuse, as texts of their own, so that the
// publisher's check (brackenhue-check) refuses a release with the very text
// a launcher would answer:
// a feed body over `max_bytes` answered at `shown_address`;
std::string feed_too_large_text(std::string_view shown_address, uint64_t max_bytes);
// a package over `max_bytes`;
std::string package_too_large_text(uint64_t max_bytes);
// a package address the install cannot ask (not an http:// or https://
// address that the HTTP client takes), none for one it can.
std::optional<std::string> package_address_fault(const std::string& url);

// What the install does with a package's bytes once their signature holds:
// unpacks them into `dest`, an empty folder, and checks that they hold a
// launcher bundle whose VERSION names `update.version`. Stops before the
// next entry once `cancel` (may be null) reads true. Errors: unpacking's
// texts (bundle.h) and the install's refusals, which name the package by
// `update.package.url`; `dest` may then hold part of the package.
UpdaterResult unpack_offered_package(std::string_view package, const OfferedUpdate& update,
                                     const std::filesystem::path& dest,
                                     const UnpackLimits& limits = {},
                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_SELF_UPDATER_H_
