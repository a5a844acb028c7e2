/*
 * Compares the recorded install with a new file list to decide which files to build, re-flag or
 * delete and which chunks to fetch. Order matters: chunks of intact installed files are indexed
 * first, then new files are split into kept and staged, then the staged ones yield the needed
 * chunks, from which downloads and peak space follow. Deletes depend on the two path sets alone. A
 * path that safe_join refuses, installed or new, ends the planning with its error.
 */
#include "quarvelle/src/engine/plan.h"

#include <algorithm>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

bool is_file_of(const std::filesystem::path& p, uint64_t size) {
  FileLen f = is_file_with_len(p);
  return f.is_file && f.len == size;
}

}  // namespace

std::string plan_basis(const std::optional<InstalledBuild>& installed) {
  return installed ? installed->first.manifest_sha256 : std::string();
}

Result<Plan> plan_update(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& force) {
  QV_ASSIGN_OR_RETURN(auto installed, read_installed(root));
  return plan_update(root, installed, files, force);
}

Result<Plan> plan_update(const std::filesystem::path& root,
                         const std::optional<InstalledBuild>& installed,
                         const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& force) {
  // Holds pointers into the installed manifest, so that manifest must outlive the map.
  std::unordered_map<std::string, const FileEntry*> old_files;
  if (installed) {
    old_files.reserve(installed->second.files.size());
    for (const FileEntry& f : installed->second.files) old_files.emplace(f.path, &f);
  }

  Plan plan;
  plan.basis = plan_basis(installed);

  // Chunks that intact installed files already hold; the first file met
  // keeps an id.
  for (const auto& [path, entry] : old_files) {
    QV_ASSIGN_OR_RETURN(auto full, safe_join(root, path));
    if (!is_file_of(full, entry->size)) continue;
    uint64_t offset = 0;
    for (const Chunk& c : entry->chunks) {
      // The offset is the sum of the sizes before the chunk: sizes 5 and 6 give offsets 0 and 5.
      // Forced files are listed too, so a rebuild can draw on its own old chunks.
      plan.local_chunks.try_emplace(c.id, LocalChunk{full, offset});
      offset += c.size;
    }
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    QV_ASSIGN_OR_RETURN(auto full, safe_join(root, f.path));
    auto old = old_files.find(f.path);
    // The drive is asked last, only when the records already match and nothing forces a rebuild.
    bool kept = old != old_files.end() && old->second->sha256 == f.sha256 &&
                old->second->size == f.size && !force.contains(f.path) && is_file_of(full, f.size);
    if (kept) {
      if (old->second->exec != f.exec) plan.chmod.push_back(i);
    } else {
      plan.stage.push_back(i);
      plan.stage_bytes += f.size;
    }
  }

  // A staged file that an earlier run partly built keeps the chunks that lie
  // wholly inside its current length; the rest are needed.
  const std::filesystem::path build_dir = staging_files_dir(root);
  std::vector<const Chunk*> needed;
  for (size_t i : plan.stage) {
    const FileEntry& f = files[i];
    QV_ASSIGN_OR_RETURN(auto partial, safe_join(build_dir, f.path));
    FileLen built = is_file_with_len(partial);
    // A partial file longer than the target counts as nothing built. With chunks of 4 and 4, a
    // length of 7 keeps the first and needs the second, which ends at 8.
    uint64_t have = built.is_file && built.len <= f.size ? built.len : 0;
    uint64_t end = 0;
    for (const Chunk& c : f.chunks) {
      end += c.size;
      if (end > have) needed.push_back(&c);
    }
  }

  const std::filesystem::path chunks_dir = staging_chunks_dir(root);
  std::unordered_map<std::string_view, uint64_t> uses;
  std::unordered_set<std::string_view> staged;  // chunks that will sit in staging/chunks
  for (const Chunk* c : needed) {
    // Counts every use but lets only the first one through; the peak loop below counts the same
    // numbers back down.
    if (uses[c->id]++ > 0) continue;
    bool in_staging = is_file_of(chunks_dir / c->id, c->size);
    bool local = plan.local_chunks.contains(c->id);
    if (local) plan.reuse_bytes += c->size;
    if (!local && !in_staging) {
      plan.download.push_back(*c);
      plan.download_bytes += c->stored_size;
    }
    // A chunk both local and in staging is included, since its staging file is also freed after
    // the last use.
    if (in_staging || !local) staged.insert(c->id);
  }

  // Peak staging space: downloaded chunks sit in staging until their last
  // use, while every staged file grows chunk by chunk.
  if (!needed.empty()) {
    // Example: x (10) and y (20) are downloaded and used as x, y, x. The total starts at 30, goes
    // to 40, then 60, drops to 40 when y is freed, and reaches 50, so the peak is 60. Adding
    // before subtracting keeps the unsigned total from wrapping.
    uint64_t running = 0;
    for (const Chunk& c : plan.download) running += c.size;
    uint64_t peak = running;
    for (const Chunk* c : needed) {
      running += c->size;
      peak = std::max(peak, running);
      if (--uses[c->id] == 0 && staged.contains(c->id)) running -= c->size;
    }
    plan.need_bytes = peak + kSpaceMargin;
  }

  std::unordered_set<std::string_view> new_paths;
  new_paths.reserve(files.size());
  for (const FileEntry& f : files) new_paths.insert(f.path);
  for (const auto& [path, entry] : old_files) {
    if (!new_paths.contains(path)) plan.deletes.push_back(path);
  }
  // The map's iteration order is unspecified; sorting makes the list repeatable.
  std::sort(plan.deletes.begin(), plan.deletes.end());
  return plan;
}

}  // namespace quarvelle
