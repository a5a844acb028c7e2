// The channel check: what the store offers on a channel, whether this
// launcher may install it here, and what installing it would take.
//
// Order matters and is part of the contract: an interrupted commit is
// finished first; the envelope and the pointer are proven before the
// manifest is fetched; the manifest is fetched once, no further than its
// signed length, its length checked before its digest. Apart from the
// journal replay nothing is written.
//
// Thread: synchronous on the caller's thread; the store's retries and waits
// run there too.
#ifndef QUARVELLE_ENGINE_CHECK_H_
#define QUARVELLE_ENGINE_CHECK_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/semver.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"
#include "quarvelle/src/keys/trusted_keys.h"

namespace quarvelle {

inline constexpr std::string_view kChannelSchema = "brackenhue.ue5.channel/1";

// The signed record stored under a channel key.
struct Envelope {
  std::string schema;
  std::string key_id;
  std::string payload;  // Base64 of the pointer's JSON bytes, as signed
  std::string sig;      // Base64 of the 64-byte Ed25519 signature

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads an envelope by the shared record rules ("struct Envelope").
JsonResult<Envelope> parse_envelope(std::string_view json);

struct CheckResult {
  Pointer pointer;             // verified
  Manifest manifest;           // read and validated
  std::string manifest_bytes;  // the gzip manifest exactly as fetched (signed length and digest)
  Plan plan;                   // against the install folder, nothing forced
  std::optional<Installed> installed;  // the install record as read; none: nothing installed
  // The installed build and manifest are the offered ones and the plan has
  // nothing to stage, re-flag or delete.
  bool up_to_date = false;
};

// "ue5/channels/<channel>/mac-arm64.json"; the channel is inserted unchanged.
std::string channel_pointer_key(std::string_view channel);
// The stable channel's key.
std::string default_channel_pointer_key();

// The caller's launcher version, or Malformed "launcher version: {}".
Result<SemVer> parse_launcher_version(std::string_view text);
// A pointer's minLauncher, or Malformed "minLauncher: {}".
Result<SemVer> parse_min_launcher(std::string_view text);

// True when a record is present and names exactly this build and digest.
bool is_up_to_date(const std::optional<Installed>& installed, std::string_view build_id,
                   std::string_view manifest_sha256);

// The rollback rule: a build of `channel` at `seq` may not go back behind
// the install record of the same channel (another channel's is not
// compared). Untrusted "the store offers seq {} but this install already
// saw seq {}".
Status check_not_older(const std::optional<Installed>& installed, std::string_view channel,
                       uint64_t seq);

// What `store` offers on `channel` for the install folder `root`, checked
// in this order: journal replay; envelope (Malformed "channel pointer: {}",
// "unknown channel schema {}"); key (Untrusted "signed by key {}, which this
// launcher does not trust"); Base64 (Malformed "pointer payload: {}",
// "pointer signature: {}", "pointer signature: not 64 bytes"); signature
// (Untrusted "the channel pointer's signature does not verify"); pointer
// (Malformed "pointer: {}", "unknown pointer schema {}", "pointer
// manifestKey does not match its platform and build"; Untrusted "pointer is
// for {} {}, not {} {}"); rollback on the same channel (Untrusted "the store
// offers seq {} but this install already saw seq {}"); launcher versions
// (Malformed; Refused "this build needs launcher {} or newer (this is {});
// update the launcher first"); the manifest's signed length, then digest
// (Untrusted "{manifestKey} does not match its signed pointer", also as
// soon as the store sends more than that length); manifest
// reading, validation and plan. Errors of the store, the journal replay,
// the install record, the manifest and the plan pass through unchanged.
// The records are read once (read_installed), and the plan is made from
// the very records the check answers with. The check takes the folder's
// lock only to replay a journal it finds, and to wait for a commit it finds
// under way while it reads the install record, waiting for it as `wait`
// says (folder_lock.h; past the wait Refused install_busy_text(root),
// which names the folder); never while it waits on the store, and not at
// all while no journal exists. A caller that goes on to apply what the
// check planned holds the lock across both itself; where there was no
// folder to hold yet, apply_update plans again if it then finds another
// install.
Result<CheckResult> check_channel(const Store& store, const TrustedKeys& keys,
                                  std::string_view channel, std::string_view launcher_version,
                                  const std::filesystem::path& root,
                                  const FolderLockWait& wait = {});

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_CHECK_H_
