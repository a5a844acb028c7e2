// The publisher's side of a launcher release (scripts/publish_launcher.py),
// checked by the launcher's own readers: the package is unpacked as an
// install unpacks it and must hold a bundle of the version offered, and
// the feed is written here and read back as a launcher's check and install
// read it (size cap, feed reader, this platform's package, the signature
// text, the package address). What passes here is what launchers install;
// a refusal is the text a launcher would answer.
//
// Thread: functions of the calling thread; nothing is shared.
#ifndef LAUNCHER_TOOLS_RELEASE_CHECK_H_
#define LAUNCHER_TOOLS_RELEASE_CHECK_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/self_update/self_updater.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// What the feed offers, as the publisher gives it.
struct FeedFields {
  std::string version;
  std::string url;
  std::optional<std::string> notes;  // none: null in the feed
  std::string pub_date;
};

using ReleaseResult = quarvelle::Expected<void, std::string>;

// The release notes from the file `path` ("-": standard input), without the
// line feeds at their end. Error: why they cannot be read, or that they are
// not UTF-8 text. More than a feed may hold is not read (the feed's check
// refuses it).
quarvelle::Expected<std::string, std::string> read_notes(const std::string& path);

// The feed for `fields` and the package signature `signature` (the Base64
// of a minisign signature file): {"version", "notes", "pub_date",
// "platforms": {"darwin-aarch64-app": {"url", "signature"}}}, pretty, with
// a final line feed. Error: a field that is not UTF-8 text (it could not
// be written as given).
quarvelle::Expected<std::string, std::string> feed_text(const FeedFields& fields,
                                                        std::string_view signature);

// A feed as a launcher's check and install take it, `shown` naming it in
// the texts: at most kMaxFeedBytes, a feed, this platform's package, its
// signature text and its address. Answers the offer.
quarvelle::Expected<OfferedUpdate, std::string> check_feed(std::string_view feed,
                                                           std::string_view shown);

// The signature minisign writes for a package with the trusted comment
// `trusted_comment`, as long as the real one and of its form (zeros for
// the signatures): what the feed is checked with before the package is
// signed.
std::string unsigned_signature(std::string_view trusted_comment);

// The package file `package` as an install takes it for `offer`: at most
// kMaxPackageBytes; with `pubkey` (the launchers' key, the Base64 of a
// minisign public-key file) its bytes must match the offer's signature by
// that key, as an install checks them; then unpacked into a temporary
// folder (removed again) and holding a bundle of the offered version. An
// empty `pubkey` checks no signature (before the package is signed, or
// for a build without the update signer's key).
ReleaseResult check_package(const std::filesystem::path& package, const OfferedUpdate& offer,
                            std::string_view pubkey = {});

// Writes `feed` to `out` whole, as the engine writes its records
// (quarvelle::write_atomic: "{out}.tmp" beside it, flushed, then a rename).
// Error: "The feed {out} cannot be written: {why}".
ReleaseResult write_feed(const std::filesystem::path& out, std::string_view feed);

}  // namespace launcher

#endif  // LAUNCHER_TOOLS_RELEASE_CHECK_H_
