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
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  std::vector<size_t> stage;         // indexes into the manifest's files, manifest order
  std::vector<size_t> chmod;         // kept files whose exec flag changes
  std::vector<std::string> deletes;  // installed paths not in the new build, sorted by bytes
  std::vector<Chunk> download;       // distinct chunks to fetch, first-need order
  std::unordered_map<std::string, LocalChunk> local_chunks;  // chunk id -> source
  uint64_t download_bytes = 0;                               // sum of stored_size over download
  uint64_t stage_bytes = 0;                                  // sum of size over staged files
  uint64_t reuse_bytes = 0;  // sum of size over distinct needed chunks found locally
  uint64_t need_bytes = 0;   // peak extra staging space + margin; 0 when no chunk is needed
};

// Plans the update of `root` to `files`. `force` lists paths to rebuild even
// when they look intact (the repair job's bad files). Errors: those of
// read_installed and safe_join.
Result<Plan> plan_update(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& force);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_PLAN_H_
