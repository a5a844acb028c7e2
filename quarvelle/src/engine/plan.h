// The update plan: what an update must build, re-flag, delete, download and
// reuse, decided from file metadata alone (type and length). Nothing is
// opened or hashed here; every byte reused later is proven by its SHA-256
// during assembly, so a wrong guess costs a refetch, never a bad file.
//
// Thread: runs on the caller's thread; no state between calls.
#ifndef QUARVELLE_ENGINE_PLAN_H_
#define QUARVELLE_ENGINE_PLAN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// Added to the peak staging space of a plan that needs any chunk (64 MiB).
inline constexpr uint64_t kSpaceMargin = 67108864;

struct LocalChunk {
  std::filesystem::path file;  // an intact installed file
  uint64_t offset = 0;         // where the chunk starts in it

  friend bool operator==(const LocalChunk&, const LocalChunk&) = default;
};

struct Plan {
  // Indexes into the manifest's files, in manifest order: files to build in
  // staging/files.
  std::vector<size_t> stage;
  // Kept files whose exec flag differs from the installed entry's.
  std::vector<size_t> chmod;
  // Installed paths the new build does not list, sorted by their bytes.
  std::vector<std::string> deletes;
  // The distinct chunks to fetch, in first-need order.
  std::vector<Chunk> download;
  // Chunk id -> where an intact installed file holds it.
  std::unordered_map<std::string, LocalChunk> local_chunks;
  uint64_t download_bytes = 0;  // sum of stored_size over download
  uint64_t stage_bytes = 0;     // sum of size over the staged files
  uint64_t reuse_bytes = 0;     // sum of size over the distinct needed chunks held locally
  uint64_t need_bytes = 0;      // peak extra staging space + kSpaceMargin; 0: no chunk needed
  // The install the plan was made for: the installed manifest's digest
  // (the record's manifestSha256), empty when nothing was installed. The
  // apply plans again when it finds another install once it holds the
  // folder.
  std::string basis;
};

// The installed build as read_installed answers it.
using InstalledBuild = std::pair<Installed, Manifest>;

// What Plan::basis is for `installed`.
std::string plan_basis(const std::optional<InstalledBuild>& installed);

// Plans the update of `root`, where `installed` is installed (as one
// read_installed answered it; the caller answers with the same records), to
// `files`. `force` lists paths to rebuild even when they look intact (the
// repair job's bad files). Errors: those of safe_join.
Result<Plan> plan_update(const std::filesystem::path& root,
                         const std::optional<InstalledBuild>& installed,
                         const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& force);

// The same, reading the records with read_installed first (its errors too).
Result<Plan> plan_update(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& force);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_PLAN_H_
