#include "launcher/src/self_update/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;
using quarvelle::UniqueFd;

constexpr std::string_view kMarker = ".update-";
constexpr size_t kUniquePart = 6;  // the XXXXXX of mkdtemp
// A fresh folder lost to a clean-up between its making and its lock is made
// again, a few times.
constexpr int kMakeAttempts = 4;

std::string prefix_of(const fs::path& bundle) {
  return "." + bundle.filename().string() + std::string(kMarker);
}

bool is_work_folder_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniquePart || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Whether `fd` is still the entry `name` of the open folder `parent` (or
// the folder at the path `name` when `parent` is empty): not removed, not
// replaced. A failure to tell counts as no.
bool still_at(const UniqueFd& fd, const UniqueFd& parent, const fs::path& name) {
  auto same = quarvelle::names_same_file(fd, parent, name, false);
  return same.ok() && *same;
}

// The mode mkdtemp makes a work folder with.
constexpr mode_t kWorkFolderMode = 0700;
// Folders nested deeper than this inside a work folder are left: each
// level holds a descriptor while it is emptied.
constexpr int kMaxDepth = 128;

// What one removal left behind.
struct Leftovers {
  size_t count = 0;
  std::string first;  // the first entry left (as shown) and why
};

void note_left(Leftovers& left, const std::string& where, const std::string& why) {
  if (left.count++ == 0) left.first = quarvelle::shown_value(where) + ": " + why;
}

void note_left(Leftovers& left, const std::string& where, int err) {
  note_left(left, where, quarvelle::os_error_text(err));
}

int error_number(const quarvelle::Status& s) { return s.ok() ? 0 : s.error().os_error(); }

void empty_folder(const UniqueFd& dir, dev_t device, const std::string& where, int depth,
                  Leftovers& left);

// Removes the entry `name` of the open folder `dir`, a folder with
// everything in it.
void remove_entry(const UniqueFd& dir, const std::string& name, dev_t device,
                  const std::string& where, int depth, Leftovers& left) {
  struct stat st;
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note_left(left, where, errno);
    return;
  }
  bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (st.st_dev != device) return note_left(left, where, "on another file system");
    if (depth >= kMaxDepth) return note_left(left, where, "nested too deep");
    auto sub = quarvelle::open_dir_at(dir, name);
    if (sub.ok()) {
      const size_t before = left.count;
      empty_folder(*sub, device, where, depth + 1, left);
      if (left.count != before) return;  // kept for what it holds
    } else if (int err = sub.error().os_error(); err == ELOOP || err == ENOTDIR) {
      folder = false;  // no longer a folder: removed as the link or file it is now
    } else {
      if (err != ENOENT) note_left(left, where, err);
      return;
    }
  }
  int err = error_number(quarvelle::remove_at(dir, name, folder));
  // Replaced by a link or a file while it was emptied: that goes as it is.
  if (folder && err == ENOTDIR) err = error_number(quarvelle::remove_at(dir, name, false));
  if (err != 0 && err != ENOENT) note_left(left, where, err);
}

// Removes everything in the open folder `dir` that can be removed.
void empty_folder(const UniqueFd& dir, dev_t device, const std::string& where, int depth,
                  Leftovers& left) {
  auto names = quarvelle::list_dir_at(dir);
  if (!names.ok()) return note_left(left, where, names.error().os_error());
  for (const std::string& name : *names) {
    remove_entry(dir, name, device, where.empty() ? name : where + "/" + name, depth, left);
  }
}

// Removes the work folder `name` of the open folder `parent`, open and
// locked as `fd`: all it holds that can be removed, then itself when
// empty. Logs what stays; answers how many entries.
size_t remove_work_folder(const UniqueFd& parent, const std::string& name, const UniqueFd& fd,
                          const fs::path& shown) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return 0;
  Leftovers left;
  empty_folder(fd, st.st_dev, std::string(), 0, left);
  if (left.count == 0) {
    int err = error_number(quarvelle::remove_at(parent, name, true));
    if (err != 0 && err != ENOENT) note_left(left, shown.filename().string(), err);
  }
  if (left.count > 0) {
    std::fprintf(stderr,
                 "The launcher could not remove its old update folder %s whole: %zu %s, %s\n",
                 quarvelle::shown_value(shown.string()).c_str(), left.count,
                 left.count == 1 ? "entry stays" : "entries stay", left.first.c_str());
  }
  return left.count;
}

// The folder `dir` open for reading, links followed, or an empty one.
UniqueFd open_folder(const fs::path& dir) {
  return UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

quarvelle::Expected<WorkFolder, std::string> WorkFolder::make(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  auto fail = [&](int err) {
    return unexpected("The launcher cannot write beside its folder in " + parent.string() + ": " +
                      quarvelle::os_error_text(err));
  };
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / (prefix_of(bundle) + std::string(kUniquePart, 'X'))).string();
    if (!mkdtemp(pattern.data())) return fail(errno);
    fs::path path(pattern);
    int raw = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT) continue;  // a clean-up took it before the lock
      return fail(errno);
    }
    UniqueFd fd(raw);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a clean-up is removing it
      // Without advisory locks no clean-up removes it either.
      if (errno != ENOLCK && errno != EOPNOTSUPP) return fail(errno);
    }
    if (!still_at(fd, UniqueFd(), path)) continue;
    return WorkFolder(std::move(path), std::move(fd));
  }
  return fail(EAGAIN);
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  UniqueFd parent = open_folder(path_.parent_path());
  if (parent.valid() && lock_.valid() && still_at(lock_, parent, path_.filename())) {
    (void)remove_work_folder(parent, path_.filename(), lock_, path_);
  }
  // lock_ closes after the removal: nobody takes a half-removed folder for
  // a stale one meanwhile.
}

size_t remove_stale_work_folders(const fs::path& bundle) {
  const fs::path folder = bundle.parent_path();
  UniqueFd parent = open_folder(folder);
  if (!parent.valid()) return 0;
  auto names = quarvelle::list_dir_at(parent);
  if (!names.ok()) return 0;
  const std::string prefix = prefix_of(bundle);
  size_t left = 0;
  for (const std::string& name : *names) {
    if (!is_work_folder_name(name, prefix)) continue;
    auto fd = quarvelle::open_dir_at(parent, name);
    if (!fd.ok()) continue;
    // Another user's folder of the same shape is none of ours, whatever
    // its name. The set-group-ID bit is no part of the mode: a new folder
    // takes it from a shared folder that has it.
    struct stat st;
    if (fstat(fd->get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 07777 & ~S_ISGID) != kWorkFolderMode) {
      continue;
    }
    // Held: an install uses it. No locks at all: nothing tells, so keep it.
    if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_at(*fd, parent, name)) continue;
    left += remove_work_folder(parent, name, *fd, folder / name);
  }
  return left;
}

}  // namespace launcher
