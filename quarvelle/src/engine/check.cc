/*
 * Decides whether the build offered on a channel may go into an install folder, and works out what
 * that would take. check_channel drives the rest: it replays any journal, fetches and verifies the
 * signed envelope, then parses the pointer inside it. The pointer's fields are then held against
 * the requested channel, the install record and the launcher version, and its length and digest
 * bind the manifest fetched next. Each step relies on those before it, and the first failure
 * returns at once, so a CheckResult exists only when every check has passed.
 */
#include "quarvelle/src/engine/check.h"

#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/record.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/keys/ed25519.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {

// Ties the JSON names to the members for read_record; the key id is spelled "keyId" in JSON but
// key_id in C++.
template <>
struct JsonRecord<Envelope> {
  static constexpr std::string_view kName = "Envelope";
  static constexpr auto kFields = std::make_tuple(
      json_field("schema", &Envelope::schema), json_field("keyId", &Envelope::key_id),
      json_field("payload", &Envelope::payload), json_field("sig", &Envelope::sig));
};

JsonResult<Envelope> parse_envelope(std::string_view json) { return read_record<Envelope>(json); }

std::string channel_pointer_key(std::string_view channel) {
  return "ue5/channels/" + std::string(channel) + "/" + std::string(kPlatform) + ".json";
}

std::string default_channel_pointer_key() { return channel_pointer_key("stable"); }

// The prefix tells a bad version passed in by the caller from a bad one in the pointer, which
// parse_min_launcher reports as "minLauncher".
Result<SemVer> parse_launcher_version(std::string_view text) {
  auto v = SemVer::parse(text);
  if (!v.ok()) return UpdateError::malformed("launcher version: " + v.error());
  return std::move(v).value();
}

Result<SemVer> parse_min_launcher(std::string_view text) {
  auto v = SemVer::parse(text);
  if (!v.ok()) return UpdateError::malformed("minLauncher: " + v.error());
  return std::move(v).value();
}

// With no install record this is false. The digest must match as well as the build id, so a build
// id reissued with a different manifest does not count as current.
bool is_up_to_date(const std::optional<Installed>& installed, std::string_view build_id,
                   std::string_view manifest_sha256) {
  return installed && installed->build_id == build_id &&
         installed->manifest_sha256 == manifest_sha256;
}

Status check_not_older(const std::optional<Installed>& installed, std::string_view channel,
                       uint64_t seq) {
  // An equal seq passes, so the installed build can be checked again: with seq 7 recorded, 7 and 8
  // pass and 6 is refused, while 6 from another channel passes.
  if (installed && installed->channel == channel && seq < installed->seq) {
    return UpdateError::untrusted("the store offers seq " + std::to_string(seq) +
                                  " but this install already saw seq " +
                                  std::to_string(installed->seq));
  }
  return {};
}

Result<CheckResult> check_channel(const Store& store, const TrustedKeys& keys,
                                  std::string_view channel, std::string_view launcher_version,
                                  const std::filesystem::path& root, const FolderLockWait& wait) {
  // Must precede read_installed and plan_update below, which would otherwise look at a
  // half-finished commit.
  QV_TRY(busy_named(root, recover_journal(root, wait)));

  // The envelope and the pointer it carries.
  QV_ASSIGN_OR_RETURN(std::string envelope_bytes, store.fetch(channel_pointer_key(channel)));
  auto envelope = parse_envelope(envelope_bytes);
  if (!envelope.ok()) {
    return UpdateError::malformed("channel pointer: " + envelope.error().message);
  }
  if (envelope->schema != kChannelSchema) {
    return UpdateError::malformed("unknown channel schema " + shown_quoted(envelope->schema));
  }
  // The key id is still unproven here; it only selects one of the caller's keys, and the signature
  // check below decides.
  auto key = keys.find(envelope->key_id);
  if (key == keys.end()) {
    return UpdateError::untrusted("signed by key " + shown_value(envelope->key_id) +
                                  ", which this launcher does not trust");
  }
  // The signature covers these decoded bytes, and the same bytes are parsed below, so nothing is
  // re-serialized in between.
  auto payload = base64_decode(envelope->payload);
  if (!payload.ok()) return UpdateError::malformed("pointer payload: " + payload.error());
  auto sig = base64_decode(envelope->sig);
  if (!sig.ok()) return UpdateError::malformed("pointer signature: " + sig.error());
  if (sig->size() != 64) return UpdateError::malformed("pointer signature: not 64 bytes");
  if (!verify_ed25519(key->second, *payload, *sig)) {
    return UpdateError::untrusted("the channel pointer's signature does not verify");
  }

  QV_ASSIGN_OR_RETURN(Pointer pointer, read_pointer(*payload));
  if (pointer.schema != kPointerSchema) {
    return UpdateError::malformed("unknown pointer schema " + shown_quoted(pointer.schema));
  }
  if (pointer.manifest_key != manifest_key(pointer.platform, pointer.build_id)) {
    return UpdateError::malformed("pointer manifestKey does not match its platform and build");
  }
  // A good signature does not say where the pointer was found: one signed for another channel
  // would verify just as well if stored under this key.
  if (pointer.channel != channel || pointer.platform != kPlatform) {
    return UpdateError::untrusted("pointer is for " + shown_value(pointer.channel) + " " +
                                  shown_value(pointer.platform) + ", not " + std::string(channel) +
                                  " " + std::string(kPlatform));
  }

  // The install's own history: no going back on the same channel. The
  // one read of the records, which the plan below uses too: another
  // program's commit may be under way.
  QV_ASSIGN_OR_RETURN(std::optional<InstalledBuild> installed_build, read_installed(root, wait));
  // The record is copied out, leaving installed_build whole for plan_update.
  std::optional<Installed> installed;
  if (installed_build) installed = installed_build->first;
  QV_TRY(check_not_older(installed, pointer.channel, pointer.seq));

  QV_ASSIGN_OR_RETURN(SemVer ours, parse_launcher_version(launcher_version));
  QV_ASSIGN_OR_RETURN(SemVer min, parse_min_launcher(pointer.min_launcher));
  // Equal versions pass; only a launcher older than the minimum is refused.
  if (compare(ours, min) < 0) {
    return UpdateError::refused("this build needs launcher " + min.to_string() +
                                " or newer (this is " + ours.to_string() +
                                "); update the launcher first");
  }

  // The manifest, held to the signed length and digest. It is fetched no
  // further than that length, so a store that sends more, or trickles on
  // without end, is refused as soon as that shows; the refusal reads as the
  // mismatch with the signed pointer that it is, not as a store error.
  const auto mismatch = [&] {
    return UpdateError::untrusted(pointer.manifest_key + " does not match its signed pointer");
  };
  auto fetched = store.fetch(pointer.manifest_key, FetchLimit{pointer.manifest_bytes});
  if (!fetched.ok()) {
    // A store refuses only for size, and past the store's own cap its rule
    // speaks.
    if (fetched.error().kind() == ErrorKind::kUntrusted &&
        pointer.manifest_bytes <= kMaxStoreObject) {
      return mismatch();
    }
    return std::move(fetched).error();
  }
  std::string manifest_bytes = std::move(fetched).value();
  // The fetch limit only caps the length, so a manifest that is too short is caught here. The size
  // test comes first and spares hashing when it fails.
  if (manifest_bytes.size() != pointer.manifest_bytes ||
      sha256_hex(manifest_bytes) != pointer.manifest_sha256) {
    return mismatch();
  }
  // Parsing waits until the bytes match the signed digest.
  QV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(manifest_bytes));
  QV_TRY(validate_manifest(manifest, pointer.build_id));
  QV_ASSIGN_OR_RETURN(Plan plan, plan_update(root, installed_build, manifest.files, {}));

  // Matching records are not enough: one file left to stage makes this false. It is computed
  // before the moves below empty the values it reads.
  bool up_to_date = is_up_to_date(installed, pointer.build_id, pointer.manifest_sha256) &&
                    plan.stage.empty() && plan.chmod.empty() && plan.deletes.empty();
  return CheckResult{std::move(pointer), std::move(manifest),  std::move(manifest_bytes),
                     std::move(plan),    std::move(installed), up_to_date};
}

}  // namespace quarvelle
