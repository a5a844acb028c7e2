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
#include "quarvelle/src/format/record.h"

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

// The JSON forms of the records (record.h): keys and order of the array form.
template <>
struct JsonRecord<Pointer> {
  static constexpr std::string_view kName = "Pointer";
  static constexpr auto kFields = std::make_tuple(
      json_field("schema", &Pointer::schema), json_field("channel", &Pointer::channel),
      json_field("platform", &Pointer::platform), json_field("seq", &Pointer::seq),
      json_field("buildId", &Pointer::build_id), json_field("manifestKey", &Pointer::manifest_key),
      json_field("manifestSha256", &Pointer::manifest_sha256),
      json_field("manifestBytes", &Pointer::manifest_bytes),
      json_field("minLauncher", &Pointer::min_launcher),
      json_field("publishedAt", &Pointer::published_at), json_field("notes", &Pointer::notes));
};

template <>
struct JsonRecord<Launch> {
  static constexpr std::string_view kName = "Launch";
  static constexpr auto kFields =
      std::make_tuple(json_field("kind", &Launch::kind), json_field("path", &Launch::path));
};

// Always an array of exactly three values.
template <>
struct JsonRecord<Chunk> {
  static constexpr std::string_view kName = "Chunk";
  static constexpr bool kTuple = true;
  static constexpr auto kFields =
      std::make_tuple(json_field("id", &Chunk::id), json_field("size", &Chunk::size),
                      json_field("storedSize", &Chunk::stored_size));
};

template <>
struct JsonRecord<FileEntry> {
  static constexpr std::string_view kName = "FileEntry";
  static constexpr auto kFields = std::make_tuple(
      json_field("path", &FileEntry::path), json_field("size", &FileEntry::size),
      json_field("sha256", &FileEntry::sha256), json_field("exec", &FileEntry::exec),
      json_field("chunks", &FileEntry::chunks));
};

template <>
struct JsonRecord<Manifest> {
  static constexpr std::string_view kName = "Manifest";
  static constexpr auto kFields = std::make_tuple(
      json_field("schema", &Manifest::schema), json_field("buildId", &Manifest::build_id),
      json_field("platform", &Manifest::platform), json_field("createdAt", &Manifest::created_at),
      json_field("launch", &Manifest::launch), json_field("chunking", &Manifest::chunking),
      json_field("totals", &Manifest::totals), json_field("files", &Manifest::files),
      json_field("buildInfo", &Manifest::build_info));
};

template <>
struct JsonRecord<Installed> {
  static constexpr std::string_view kName = "Installed";
  static constexpr auto kFields = std::make_tuple(
      json_field("schema", &Installed::schema), json_field("channel", &Installed::channel),
      json_field("platform", &Installed::platform), json_field("buildId", &Installed::build_id),
      json_field("seq", &Installed::seq), json_field("manifestSha256", &Installed::manifest_sha256),
      json_field("installedAt", &Installed::installed_at),
      json_field("launcherVersion", &Installed::launcher_version));
};

// Readers: the record, or the reader's error (message with its position).
JsonResult<Pointer> parse_pointer(std::string_view json);
JsonResult<Manifest> parse_manifest(std::string_view json);
JsonResult<Installed> parse_installed(std::string_view json);

// parse_pointer as the channel check reports it: Malformed "pointer: {}".
Result<Pointer> read_pointer(std::string_view json);

// gzip bytes -> Manifest; Malformed "manifest gzip: {}" (the decoder's
// message: not gzip, corrupt, cut short, or bytes after the one gzip
// member), "manifest: {}" or "unknown manifest schema {}". At most
// kMaxManifestText bytes of output are read: a longer text is cut there and
// then fails as JSON cut off. Its contents are not validated here (see
// validate_manifest).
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
