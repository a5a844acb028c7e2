#include "quarvelle/src/engine/state_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/format/escape.h"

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

UpdateError rename_error(const fs::path& from, const fs::path& to, int err) {
  return UpdateError::io_with_text(
      err, shown_path(from) + " -> " + shown_path(to) + ": " + os_error_text(err));
}

// What stands at a path, for a text.
const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

// One of the engine's own names holds something it never makes there.
UpdateError wrong_type(const fs::path& path, mode_t mode, bool folder) {
  return UpdateError::malformed(shown_path(path) + " is " + kind_of(mode) + ", not " +
                                (folder ? "a folder" : "a file") + ": remove it, then try again");
}

// The folder that holds `file`: .brackenhue, or staging inside it, opened
// from the root down without following a link below the root (the root
// itself is the player's pick, and may be one). Nothing when a folder on
// the way does not exist.
Result<std::optional<UniqueFd>> open_state_folder(const fs::path& root, StateFile file) {
  Result<UniqueFd> opened = open_dir(root);
  if (!opened.ok()) {
    const int err = opened.error().os_error();
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return unexpected(io_error_at(root, std::move(opened).error()));
  }
  UniqueFd dir = std::move(opened).value();
  fs::path at = root;
  std::vector<std::string_view> names{kStateDirName};
  if (file == StateFile::kStagedManifest) names.push_back(kStagingDirName);
  for (std::string_view name_view : names) {
    const std::string name(name_view);
    at /= name;
    Result<UniqueFd> sub = open_dir_at(dir, name);
    if (!sub.ok()) {
      if (sub.error().os_error() == ENOENT) return std::nullopt;
      struct stat st;
      Result<bool> there = entry_status_at(dir, name, &st);
      if (there.ok() && !*there) return std::nullopt;
      if (there.ok() && !S_ISDIR(st.st_mode)) return unexpected(wrong_type(at, st.st_mode, true));
      return unexpected(io_error_at(at, std::move(sub).error()));
    }
    dir = std::move(sub).value();
  }
  return std::optional<UniqueFd>(std::move(dir));
}

// Writes `bytes` as `name` in the open folder `dir` (at `dir_path`, for
// texts) through name + ".tmp", made anew.
Status write_whole_at(const UniqueFd& dir, const fs::path& dir_path, const std::string& name,
                      std::string_view bytes) {
  const std::string tmp = name + std::string(kTmpSuffix);
  const fs::path tmp_path = dir_path / tmp;
  Result<UniqueFd> created = create_new_at(dir, tmp);
  if (!created.ok() && created.error().os_error() == EEXIST) {
    // A leftover of an earlier write, or anything else standing at our
    // temporary name: it goes as itself (a link is not followed, a folder
    // goes with what it holds), so that the bytes land in a file of our
    // own, inside this folder.
    const TreeLeft left = remove_tree_at(dir, tmp);
    if (left.count > 0) return io_error_at(tmp_path, UpdateError::io(left.error));
    created = create_new_at(dir, tmp);
  }
  // A full drive must say which file.
  Status written = [&]() -> Status {
    QV_ASSIGN_OR_RETURN(UniqueFd fd, std::move(created));
    QV_TRY(write_all(fd, bytes));
    QV_TRY(full_flush(fd));
    return fd.close();
  }();
  if (!written.ok()) return io_error_at(tmp_path, std::move(written).error());
  Status renamed = rename_at(dir, tmp, name);
  if (!renamed.ok()) return rename_error(tmp_path, dir_path / name, renamed.error().os_error());
  return {};
}

}  // namespace

fs::path state_dir(const fs::path& root) { return root / kStateDirName; }

fs::path staging_dir(const fs::path& root) { return state_dir(root) / kStagingDirName; }

fs::path staging_chunks_dir(const fs::path& root) { return staging_dir(root) / kChunksDirName; }

fs::path staging_files_dir(const fs::path& root) { return staging_dir(root) / kFilesDirName; }

Status write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (target.has_parent_path()) QV_TRY(at_path(parent, make_dirs(parent)));
  const fs::path shown_parent = target.has_parent_path() ? parent : fs::path(".");
  QV_ASSIGN_OR_RETURN(UniqueFd dir, at_path(shown_parent, open_dir(shown_parent)));
  return write_whole_at(dir, parent, target.filename().string(), bytes);
}

fs::path state_file_path(const fs::path& root, StateFile file) {
  switch (file) {
    case StateFile::kInstalled:
      return state_dir(root) / kInstalledFileName;
    case StateFile::kManifest:
      return state_dir(root) / kManifestFileName;
    case StateFile::kJournal:
      return state_dir(root) / kJournalFileName;
    case StateFile::kStagedManifest:
      return staging_dir(root) / kManifestFileName;
    case StateFile::kRepair:
      return state_dir(root) / kRepairFileName;
  }
  return {};
}

Result<std::optional<std::string>> read_state_file(const fs::path& root, StateFile file,
                                                   uint64_t max_bytes) {
  QV_ASSIGN_OR_RETURN(std::optional<UniqueFd> dir, open_state_folder(root, file));
  if (!dir) return std::nullopt;
  const fs::path path = state_file_path(root, file);
  const std::string name = path.filename().string();
  Result<UniqueFd> opened = open_entry_at(*dir, name);
  if (!opened.ok()) {
    if (opened.error().os_error() == ENOENT) return std::nullopt;
    struct stat st;
    Result<bool> there = entry_status_at(*dir, name, &st);
    if (there.ok() && *there && !S_ISREG(st.st_mode)) {
      return unexpected(wrong_type(path, st.st_mode, false));
    }
    return unexpected(io_error_at(path, std::move(opened).error()));
  }
  struct stat st;
  if (::fstat(opened->get(), &st) != 0)
    return unexpected(io_error_at(path, UpdateError::io(errno)));
  if (!S_ISREG(st.st_mode)) return unexpected(wrong_type(path, st.st_mode, false));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return unexpected(UpdateError::malformed(shown_path(path) + " holds more than " +
                                             std::to_string(max_bytes) + " bytes"));
  }
  QV_ASSIGN_OR_RETURN(std::string bytes, at_path(path, read_all(*opened)));
  return std::optional<std::string>(std::move(bytes));
}

Result<bool> state_file_present(const fs::path& root, StateFile file) {
  const fs::path path = state_file_path(root, file);
  struct stat st;
  return at_path(path, entry_status(path, &st));
}

Status write_state_file(const fs::path& root, StateFile file, std::string_view bytes) {
  const fs::path path = state_file_path(root, file);
  QV_TRY(at_path(path.parent_path(), make_dirs(path.parent_path())));
  QV_ASSIGN_OR_RETURN(std::optional<UniqueFd> dir, open_state_folder(root, file));
  if (!dir) return io_error_at(path.parent_path(), UpdateError::io(ENOENT));
  const std::string name = path.filename().string();
  // A folder at the name would stop the rename: named now, not as a rename
  // that failed.
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(path, entry_status_at(*dir, name, &st)));
  if (present && S_ISDIR(st.st_mode)) return wrong_type(path, st.st_mode, false);
  return write_whole_at(*dir, path.parent_path(), name, bytes);
}

Status remove_state_file(const fs::path& root, StateFile file) {
  QV_ASSIGN_OR_RETURN(std::optional<UniqueFd> dir, open_state_folder(root, file));
  if (!dir) return {};
  const fs::path path = state_file_path(root, file);
  const std::string name = path.filename().string();
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(path, entry_status_at(*dir, name, &st)));
  if (!present) return {};
  if (S_ISDIR(st.st_mode)) return wrong_type(path, st.st_mode, false);
  return at_path(path, remove_at(*dir, name, false));
}

Status check_state_file_replaceable(const fs::path& root, StateFile file) {
  const fs::path path = state_file_path(root, file);
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(path, entry_status(path, &st)));
  if (present && S_ISDIR(st.st_mode)) return wrong_type(path, st.st_mode, false);
  return {};
}

Status rename_with_context(const fs::path& from, const fs::path& to) {
  Status renamed = rename_path(from, to);
  if (renamed.ok()) return {};
  return rename_error(from, to, renamed.error().os_error());
}

UpdateError io_error_at(const fs::path& path, UpdateError error) {
  if (error.kind() != ErrorKind::kIo) return error;
  return UpdateError::io_with_text(error.os_error(), shown_path(path) + ": " + error.text());
}

Status remove_file_if_present(const fs::path& path) {
  Status removed = remove_file(path);
  if (removed.ok() || removed.error().os_error() == ENOENT) return {};
  return at_path(path, std::move(removed));
}

Status set_exec_mode(const fs::path& path, bool exec) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  Status set = set_mode(path, exec ? 0755 : 0644);
  // A link put there since the look above is left alone as well.
  if (!set.ok() && set.error().os_error() == EOPNOTSUPP) return {};
  return set;
}

namespace {

// The folders from `root` down to the one that holds `file`, each opened in
// the one above it without following a link (the root as given), as far as
// they go: the walk stops at the first name that is missing, a link or not
// a folder (`stopped_at` then names it and `stop_error` says why). `names`
// holds the file's names below the root, the file's own last; empty when
// the file does not lie strictly inside the root. A root that cannot be
// opened leaves `folders` empty, `root_error` saying why.
struct FolderWalk {
  std::vector<std::string> names;
  std::vector<UniqueFd> folders;  // the root, then one per name reached
  size_t stopped_at = 0;          // index into names; names.size() - 1: reached the file's folder
  int stop_error = 0;
  int root_error = 0;
};

FolderWalk walk_to_parent(const fs::path& root, const fs::path& file) {
  FolderWalk walk;
  const std::vector<std::string> root_parts = components(root);
  const std::vector<std::string> parts = components(file);
  if (!strictly_inside(root_parts, parts)) return walk;
  walk.names.assign(parts.begin() + static_cast<ptrdiff_t>(root_parts.size()), parts.end());
  auto top = open_dir(root);
  if (!top.ok()) {
    walk.root_error = top.error().os_error();
    return walk;
  }
  walk.folders.push_back(std::move(top).value());
  for (size_t i = 0; i + 1 < walk.names.size(); ++i) {
    auto next = open_dir_at(walk.folders.back(), walk.names[i]);
    if (!next.ok()) {
      walk.stopped_at = i;
      walk.stop_error = next.error().os_error();
      return walk;
    }
    walk.folders.push_back(std::move(next).value());
  }
  walk.stopped_at = walk.names.size() - 1;
  return walk;
}

// Removes the folders the walk opened, the deepest first, while they are
// empty: only folders reached without a link, so nothing outside the root.
void prune_walk(const FolderWalk& walk) {
  // folders[i + 1] is names[i] opened in folders[i].
  for (size_t i = walk.folders.size(); i-- > 1;) {
    Status removed = remove_at(walk.folders[i - 1], walk.names[i - 1], true);
    // A folder already gone was pruned by an earlier run that was cut short
    // before it reached the ancestors: go on with them. Any other failure
    // (not empty, not ours to remove) ends the walk.
    if (!removed.ok() && removed.error().os_error() != ENOENT) return;
  }
}

}  // namespace

Status remove_installed_file(const fs::path& root, const fs::path& file,
                             std::optional<fs::path>* kept_behind) {
  FolderWalk walk = walk_to_parent(root, file);
  if (walk.names.empty()) return {};
  if (walk.folders.empty()) {
    if (walk.root_error == ENOENT) return {};  // no install folder: nothing to remove
    return io_error_at(root, UpdateError::io(walk.root_error));
  }
  // The path of the name the walk stopped at.
  const auto stopped_path = [&] {
    fs::path p = root;
    for (size_t i = 0; i <= walk.stopped_at; ++i) p /= walk.names[i];
    return p;
  };
  if (walk.stop_error == 0) {
    Status removed = remove_at(walk.folders.back(), walk.names.back(), false);
    if (!removed.ok() && removed.error().os_error() != ENOENT) {
      return at_path(file, std::move(removed));
    }
  } else if (walk.stop_error == ELOOP || walk.stop_error == ENOTDIR) {
    // A link in the way: what lies behind it is not inside the install
    // folder. A file in the way: the game file is not there.
    const std::string& name = walk.names[walk.stopped_at];
    struct stat st;
    auto present = entry_status_at(walk.folders.back(), name, &st);
    if (kept_behind && !*kept_behind && present.ok() && *present && S_ISLNK(st.st_mode)) {
      *kept_behind = stopped_path();
    }
  } else if (walk.stop_error != ENOENT) {  // missing: nothing left to remove
    return io_error_at(stopped_path(), UpdateError::io(walk.stop_error));
  }
  prune_walk(walk);
  return {};
}

}  // namespace quarvelle
