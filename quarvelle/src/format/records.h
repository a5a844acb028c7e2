// The build records of the store and the install folder: the channel
// pointer, the manifest with its launch target, files and chunks, and the
// install record; the store keys of a build's manifest and chunks.
//
// Records are read by the shared JSON record rules (record.h); a reader's
// failure is a JsonError whose message ends " at line L column C", and each
// caller wraps it into Malformed with its own prefix.
//
// Thread: value types; the functions keep no state.
#ifndef QUARVELLE_FORMAT_RECORDS_H_
#define QUARVELLE_FORMAT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/json.h"

namespace quarvelle {

// The platform tag of every build this launcher installs.
inline constexpr std::string_view kPlatform = "mac-arm64";

inline constexpr std::string_view kPointerSchema = "brackenhue.ue5.pointer/1";
inline constexpr std::string_view kManifestSchema = "brackenhue.ue5.manifest/1";
inline constexpr std::string_view kInstalledSchema = "brackenhue.ue5.installed/1";

// Largest decompressed manifest text that is read (256 MiB).
inline constexpr uint64_t kMaxManifestText = 268435456;

struct Pointer {
  std::string schema;
  std::string channel;
  std::string platform;
  uint64_t seq = 0;
  std::string build_id;
  std::string manifest_key;
  std::string manifest_sha256;
  uint64_t manifest_bytes = 0;
  std::string min_launcher;
  std::string published_at;
  std::optional<std::string> notes;

  friend bool operator==(const Pointer&, const Pointer&) = default;
};

struct Launch {
  std::string kind;
  std::string path;

  friend bool operator==(const Launch&, const Launch&) = default;
};

struct Chunk {
  std::string id;
  uint64_t size = 0;
  uint64_t stored_size = 0;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  bool exec = false;
  std::vector<Chunk> chunks;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::string schema;
  std::string build_id;
  std::string platform;
  std::string created_at;
  Launch launch;
  JsonValue chunking;  // carried as read, never interpreted
  JsonValue totals;
  std::vector<FileEntry> files;
  std::optional<JsonValue> build_info;  // absent or null: none

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Installed {
  std::string schema;
  std::string channel;
  std::string platform;
  std::string build_id;
  uint64_t seq = 0;
  std::string manifest_sha256;
  std::string installed_at;
  std::string launcher_version;

  friend bool operator==(const Installed&, const Installed&) = default;
};

// Readers: the record, or the reader's error (message with its position).
JsonResult<Pointer> parse_pointer(std::string_view json);
JsonResult<Manifest> parse_manifest(std::string_view json);
JsonResult<Installed> parse_installed(std::string_view json);

// gzip bytes -> Manifest; Malformed "manifest gzip: {}", "manifest: {}" or
// "unknown manifest schema {}". At most kMaxManifestText bytes of output are
// read. Its contents are not validated here (see validate_manifest).
Result<Manifest> read_manifest(std::string_view gzip_bytes);

// The install record as pretty JSON (two-space indent, no final newline).
std::string write_installed_json(const Installed& installed);

// "Chunk(\"<id>\", <size>, <storedSize>)"
std::string chunk_debug(const Chunk& chunk);

// "ue5/chunks/<id[0..2]>/<id>.zst" (stored_size < size) or ".bin".
std::string chunk_store_key(const Chunk& chunk);

// "ue5/builds/<platform>/<buildId>/manifest.json.gz"
std::string manifest_key(std::string_view platform, std::string_view build_id);

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_RECORDS_H_
