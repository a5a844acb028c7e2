// A test publisher: builds a store folder the way the real publisher lays
// it out (chunk objects, gzip manifests, signed channel envelopes), with an
// Ed25519 key pair made when the Publisher is made. The private key lives
// only in this object's memory; nothing secret is ever written.
//
// Besides the sound form it writes the damaged forms the engine must refuse
// (see EnvelopeFlaw, PointerSpec's overrides, ChunkFlaw and corrupt_object).
//
// Test support only: not part of the shipped launcher.
//
// Thread: a Publisher is used by one thread at a time; the free functions
// are pure.
#ifndef QUARVELLE_TESTING_PUBLISHER_H_
#define QUARVELLE_TESTING_PUBLISHER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/records.h"
#include "quarvelle/src/keys/openssl_ptr.h"
#include "quarvelle/testing/gzip.h"

struct evp_pkey_st;

namespace quarvelle::testing {

inline constexpr uint64_t kMiB = 1048576;

// One game file of a build.
struct SourceFile {
  std::string path;
  std::string bytes;
  bool exec = false;
  // Explicit chunk sizes (must add up to the file's length); empty: cut at
  // the build's chunk size.
  std::vector<uint64_t> cuts;
};

// A chunk object that is consistent with the manifest (its length is the
// chunk's storedSize) but decodes to one byte more or less than the chunk.
// The chunk's content must occur nowhere else in the build (objects are
// shared by id).
struct ChunkFlaw {
  size_t file = 0;   // index into BuildSpec::files
  size_t chunk = 0;  // index into that file's chunks
  int delta = 1;     // +1: decodes one byte long; -1: one byte short
};

struct BuildSpec {
  std::string build_id = "b1";
  std::vector<SourceFile> files;
  // Empty: the first file's path.
  std::string launch_path;
  std::string launch_kind = "mac-app";
  uint64_t chunk_size = 4 * kMiB;  // 1 byte to 16 MiB
  std::string platform = std::string(kPlatform);
  std::string created_at = "2024-05-02T10:00:00Z";
  // Chunks stored wrongly on purpose; each is stored as zstd (the chunk
  // must compress below its size).
  std::vector<ChunkFlaw> chunk_flaws;
};

// A build as published: the manifest record and its stored bytes.
struct PublishedBuild {
  Manifest manifest;
  std::string manifest_gzip;  // the object stored under manifest_key
  std::string manifest_key;
  std::string manifest_sha256;
};

// The pointer to sign. Unset overrides take the build's true values.
struct PointerSpec {
  std::string channel = "stable";
  uint64_t seq = 1;
  std::string min_launcher = "0.2.0";
  std::string published_at = "2024-05-02T12:00:00Z";
  std::optional<std::string> notes;
  std::string schema = std::string(kPointerSchema);
  std::optional<std::string> platform;
  std::optional<std::string> build_id;
  std::optional<std::string> manifest_key;
  std::optional<std::string> manifest_sha256;
  std::optional<uint64_t> manifest_bytes;
};

// A default PointerSpec changed by `edit`:
//   pointer([](auto& p) { p.seq = 4; p.channel = "beta"; })
template <typename F>
PointerSpec pointer(F&& edit) {
  PointerSpec p;
  edit(p);
  return p;
}

// How the envelope around a sound pointer is spoiled.
enum class EnvelopeFlaw {
  kNone,
  kSignaturePlusOrder,  // s + L: same group equation, not canonical
  kUnknownKeyId,        // a key id nobody trusts
  kUpperCaseKeyId,      // our key id in upper case
  kPayloadWithoutPad,   // payload's final "=" dropped
  kShortSignature,      // a 63-byte signature
  kOtherSchema,         // "brackenhue.ue5.channel/2"
};

class Publisher {
 public:
  // Makes a fresh key pair; objects go under `store_root` (created on
  // demand). Aborts when the key cannot be made (test support).
  explicit Publisher(std::filesystem::path store_root);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::string& key_id() const { return key_id_; }
  // The raw 32-byte public key.
  const std::string& public_key() const { return public_key_; }
  // A trusted-keys file that trusts exactly this publisher's key.
  std::string trusted_keys_json() const;

  // Cuts every file into chunks, writes each distinct chunk object (zstd
  // when that is smaller, else raw) and the gzip manifest.
  Result<PublishedBuild> publish_build(const BuildSpec& spec);

  // The envelope text of a pointer to `build` (signed by our key, spoiled
  // as `flaw` says).
  std::string envelope(const PublishedBuild& build, const PointerSpec& spec,
                       EnvelopeFlaw flaw = EnvelopeFlaw::kNone) const;
  // The envelope of any payload bytes, signed by our key.
  std::string signed_envelope(std::string payload, EnvelopeFlaw flaw = EnvelopeFlaw::kNone) const;
  // Writes envelope(...) under the channel key of `under_channel` (empty:
  // the pointer's own channel).
  Status publish_pointer(const PublishedBuild& build, const PointerSpec& spec,
                         EnvelopeFlaw flaw = EnvelopeFlaw::kNone,
                         std::string_view under_channel = {});
  // Writes an envelope text under a channel's key.
  Status publish_envelope(std::string_view channel, std::string_view envelope_text);

  // The pointer JSON text that publish_pointer signs.
  static std::string pointer_json(const PublishedBuild& build, const PointerSpec& spec);
  // The detached signature of `message` (64 bytes).
  std::string sign(std::string_view message) const;

  // Stored objects, for tests that spoil or inspect them.
  std::filesystem::path object_path(std::string_view key) const;
  Result<std::string> read_object(std::string_view key) const;
  Status write_object(std::string_view key, std::string_view bytes) const;
  // Adds 1 to the byte at `offset` of a stored object (length unchanged).
  Status corrupt_object(std::string_view key, uint64_t offset) const;
  Status remove_object(std::string_view key) const;

 private:
  std::filesystem::path root_;
  EvpPkeyPtr key_;
  std::string public_key_;
  std::string key_id_;
};

// Builds a manifest record's JSON text (object form, compact).
std::string manifest_json(const Manifest& manifest);
// A zstd frame of `bytes`.
std::string zstd_bytes(std::string_view bytes);
// The chunk list of `bytes` cut at `chunk_size` (or at `cuts` when given).
std::vector<Chunk> cut_chunks(std::string_view bytes, uint64_t chunk_size,
                              const std::vector<uint64_t>& cuts = {});

// Writes the install records of a build into `root`/.brackenhue
// (installed.json and manifest.json.gz), as a finished commit leaves them.
Status write_install_records(const std::filesystem::path& root, const Installed& installed,
                             std::string_view manifest_gzip);
// An install record for `build` on `channel` at `seq`.
Installed installed_record(const PublishedBuild& build, std::string_view channel, uint64_t seq);
// Writes each file's bytes under `root` (creating folders), with mode 0755
// or 0644 by its exec flag.
Status write_game_files(const std::filesystem::path& root, const std::vector<SourceFile>& files);

// Writes `bytes` to `path`, creating its folders.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarvelle::testing

#endif  // QUARVELLE_TESTING_PUBLISHER_H_
