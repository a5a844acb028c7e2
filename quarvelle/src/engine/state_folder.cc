#include "quarvelle/src/engine/state_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quarvelle/src/engine/fs_ops.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// The path's names, without the empty and "." ones that do not change
// which folder it names.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

// True when `dir` lies strictly inside `root`, judged by names alone. A ".."
// below the root could lead anywhere, so such a path counts as outside.
bool strictly_inside(const std::vector<std::string>& root, const std::vector<std::string>& dir) {
  if (dir.size() <= root.size()) return false;
  if (!std::equal(root.begin(), root.end(), dir.begin())) return false;
  return std::find(dir.begin() + static_cast<ptrdiff_t>(root.size()), dir.end(), "..") == dir.end();
}

}  // namespace

fs::path state_dir(const fs::path& root) { return root / kStateDirName; }

fs::path staging_dir(const fs::path& root) { return state_dir(root) / kStagingDirName; }

fs::path staging_chunks_dir(const fs::path& root) { return staging_dir(root) / kChunksDirName; }

fs::path staging_files_dir(const fs::path& root) { return staging_dir(root) / kFilesDirName; }

Status write_atomic(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    QV_TRY(at_path(target.parent_path(), make_dirs(target.parent_path())));
  }
  fs::path tmp = target;
  tmp += kTmpSuffix;
  // A full drive, or a folder where the file goes, must say which file.
  Status written = [&]() -> Status {
    QV_ASSIGN_OR_RETURN(UniqueFd fd, open_for_write(tmp, OpenMode::kTruncate));
    QV_TRY(write_all(fd, bytes));
    QV_TRY(full_flush(fd));
    return fd.close();
  }();
  if (!written.ok()) return io_error_at(tmp, std::move(written).error());
  return rename_with_context(tmp, target);
}

Status rename_with_context(const fs::path& from, const fs::path& to) {
  Status renamed = rename_path(from, to);
  if (renamed.ok()) return {};
  int err = renamed.error().os_error();
  return UpdateError::io_with_text(
      err, from.string() + " -> " + to.string() + ": " + os_error_text(err));
}

UpdateError io_error_at(const fs::path& path, UpdateError error) {
  if (error.kind() != ErrorKind::kIo) return error;
  return UpdateError::io_with_text(error.os_error(), path.string() + ": " + error.text());
}

Status remove_file_if_present(const fs::path& path) {
  Status removed = remove_file(path);
  if (removed.ok() || removed.error().os_error() == ENOENT) return {};
  return at_path(path, std::move(removed));
}

Status set_exec_mode(const fs::path& path, bool exec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return set_mode(path, exec ? 0755 : 0644);
}

void prune_empty_dirs(const fs::path& root, const fs::path& removed_file) {
  const std::vector<std::string> root_parts = components(root);
  fs::path dir = removed_file.parent_path();
  for (;;) {
    if (dir == root || !strictly_inside(root_parts, components(dir))) return;
    Status removed = remove_dir(dir);
    // A folder already gone was pruned by an earlier run that was cut short
    // before it reached the ancestors: go on with them. Any other failure
    // (not empty, not ours to remove) ends the walk.
    if (!removed.ok() && removed.error().os_error() != ENOENT) return;
    dir = dir.parent_path();
  }
}

}  // namespace quarvelle
