#include "quarvelle/src/engine/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/fs_ops_testing.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// The crash seam. Disarmed, a change costs one relaxed load of g_armed.
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_left{0};         // changes still allowed while armed
std::atomic<int64_t> g_count{0};        // changes counted since arming
std::function<void()> g_before_change;  // set by tests while nothing runs

[[gnu::noinline]] void count_change_armed() {
  if (g_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    // SIGKILL cannot be caught: no handler, destructor or buffered output
    // runs, as after a crash. _exit only if the signal were somehow blocked.
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (g_before_change) g_before_change();
}

inline void before_change() {
  if (g_armed.load(std::memory_order_relaxed)) [[unlikely]] {
    count_change_armed();
  }
}

Status last_error() { return UpdateError::io(errno); }

bool is_dir_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_one_dir(const fs::path& dir) {
  before_change();
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Someone else may have made it meanwhile, which is just as good.
  if (err == EEXIST && is_dir_following_links(dir)) return {};
  return UpdateError::io(err);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The names of the open folder `dir` (taken over) without "." and "..",
// sorted.
Result<std::vector<std::string>> read_names(UniqueDir dir) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  if (errno != 0) return unexpected(UpdateError::io(errno));
  dir.reset();
  std::sort(names.begin(), names.end());
  return names;
}

// The names in the open folder `dir`, as list_dir_at.
Result<std::vector<std::string>> list_names_at(int dir) {
  // A descriptor of its own ("." of the folder, not a dup): the listing's
  // position is not shared with `dir`.
  int fd;
  do {
    fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  UniqueDir listing(::fdopendir(fd));
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return unexpected(UpdateError::io(err));
  }
  return read_names(std::move(listing));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  int fd = release();
  if (fd < 0) return UpdateError::io(EBADF);
  // No retry on EINTR: the descriptor is gone either way on Linux and macOS.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

Status make_dirs(const fs::path& path) {
  fs::path dir = path;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "a/b/"
  // Find the missing levels first, so that each folder made counts as one
  // change and nothing is tried that is bound to fail.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  if (missing.empty()) {
    if (dir.empty() || is_dir_following_links(dir)) return {};
    return make_one_dir(dir);  // answers why it cannot be a folder
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) QV_TRY(make_one_dir(*it));
  return {};
}

Result<UniqueFd> open_for_write(const fs::path& path, OpenMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == OpenMode::kTruncate) flags |= O_TRUNC;
  before_change();
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Status write_all(const UniqueFd& fd, std::string_view bytes) {
  before_change();
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status full_flush(const UniqueFd& fd) {
  before_change();
#if defined(F_FULLFSYNC)
  if (::fcntl(fd.get(), F_FULLFSYNC) != 0) return last_error();
#else
  if (::fsync(fd.get()) != 0) return last_error();
#endif
  return {};
}

Status set_length(const UniqueFd& fd, uint64_t length) {
  before_change();
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return UpdateError::io(EFBIG);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return last_error();
  return {};
}

Status seek_to(const UniqueFd& fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return UpdateError::io(EINVAL);
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
  before_change();
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Status remove_file(const fs::path& path) {
  before_change();
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Status remove_dir(const fs::path& path) {
  before_change();
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

Status set_mode(const fs::path& path, mode_t mode) {
  before_change();
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

namespace {

// What the remover needs to know of a folder or entry.
struct Facts {
  mode_t mode = 0;
  uid_t uid = 0;
  dev_t device = 0;
  uint64_t mount = 0;  // the mount id, when has_mount
  bool has_mount = false;
};

bool facts_of(int dir, const char* name, int flags, Facts* out) {
  struct statx sx;
  if (::statx(dir, name, flags | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, &sx) != 0) {
    return false;
  }
  out->mode = sx.stx_mode;
  out->uid = sx.stx_uid;
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
  out->mount = sx.stx_mnt_id;
  return true;
}

// A bind mount of the same file system has the same device: only the mount
// id tells it apart (where the system gives one).
bool same_mount(const Facts& a, const Facts& b) {
  return a.device == b.device && (!a.has_mount || !b.has_mount || a.mount == b.mount);
}

// unlinkat(2), counted as a change: 0 or the system's error number.
int unlink_at(int dir, const std::string& name, int flags) {
  before_change();
  return ::unlinkat(dir, name.c_str(), flags) == 0 ? 0 : errno;
}

// Gives the running user's own folder, open as `fd` (O_PATH will do), the
// owner's read, write and search rights when it lacks one: its entries
// could not be listed or removed otherwise. Through /proc, which names the
// very folder the descriptor holds, never a link. Answers 0 or why not.
int make_own_folder_usable(int fd, const Facts& facts) {
  if (facts.uid != ::geteuid() || (facts.mode & S_IRWXU) == S_IRWXU) return 0;
  before_change();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), (facts.mode & 07777) | S_IRWXU) == 0 ? 0 : errno;
}

class TreeRemover {
 public:
  TreeRemover(const Facts& root, const std::atomic<bool>* stop) : root_(root), stop_(stop) {}

  // Empties the open folder `dir`, `depth` levels below the one emptied
  // first; `where` is its relative path ("" for that one).
  void empty(int dir, const std::string& where, int depth) {
    auto names = list_names_at(dir);
    if (!names.ok()) return note(where, names.error().os_error());
    for (const std::string& name : *names) {
      if (stop_ && stop_->load()) {
        left_.stopped = true;
        return;
      }
      remove_entry(dir, name, where.empty() ? name : where + "/" + name, depth);
      if (left_.stopped) return;
    }
  }

  // Removes the entry `name` of the open folder `dir`, with all it holds.
  void remove_entry(int dir, const std::string& name, const std::string& where, int depth) {
    Facts facts;
    if (!facts_of(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, &facts)) {
      if (errno != ENOENT) note(where, errno);
      return;
    }
    if (!S_ISDIR(facts.mode)) {
      int err = unlink_at(dir, name, 0);
      if (err == 0 || err == ENOENT) return;
      if (err != EISDIR) return note(where, err);
      // Made a folder meanwhile: removed as one.
    }
    const size_t before = left_.count;
    const bool folder = enter(dir, name, where, depth);
    if (left_.stopped || left_.count != before) return;  // kept for what it holds
    int err = unlink_at(dir, name, folder ? AT_REMOVEDIR : 0);
    // Replaced by a link or a file while it was emptied: that goes as it is.
    if (folder && err == ENOTDIR) err = unlink_at(dir, name, 0);
    if (err != 0 && err != ENOENT) note(where, err);
  }

  TreeLeft take() { return std::move(left_); }

  void note(const std::string& where, int err) { note(where, os_error_text(err), err); }
  void note(const std::string& where, std::string why, int err) {
    if (left_.count++ == 0) {
      left_.first = where;
      left_.why = std::move(why);
      left_.error = err;
    }
  }

 private:
  // Empties the folder `name` of `dir`; false when it is no folder any more
  // (to be removed as what it is). Notes what keeps it.
  bool enter(int dir, const std::string& name, const std::string& where, int depth) {
    int raw = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return false;
      if (errno != ENOENT) note(where, errno);
      return true;
    }
    UniqueFd held(raw);
    Facts facts;
    if (!facts_of(held.get(), "", AT_EMPTY_PATH, &facts)) {
      note(where, errno);
      return true;
    }
    if (!same_mount(facts, root_)) {
      note(where, "on another file system or mount", EXDEV);
      return true;
    }
    if (depth >= kMaxTreeDepth) {
      note(where, "nested too deep", ENAMETOOLONG);
      return true;
    }
    if (int err = make_own_folder_usable(held.get(), facts)) {
      note(where, err);
      return true;
    }
    UniqueFd open(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!open.valid()) {
      note(where, errno);
      return true;
    }
    held = UniqueFd();  // one descriptor per level is enough
    empty(open.get(), where, depth + 1);
    return true;
  }

  const Facts root_;
  const std::atomic<bool>* const stop_;
  TreeLeft left_;
};

}  // namespace

bool on_mount_of(const UniqueFd& entry, const UniqueFd& dir) {
  Facts a;
  Facts b;
  return facts_of(entry.get(), "", AT_EMPTY_PATH, &a) &&
         facts_of(dir.get(), "", AT_EMPTY_PATH, &b) && same_mount(a, b);
}

TreeLeft empty_tree(const UniqueFd& dir, const std::atomic<bool>* stop) {
  Facts root;
  const bool known = facts_of(dir.get(), "", AT_EMPTY_PATH, &root);
  TreeRemover remover(root, stop);
  if (!known) {
    remover.note("", errno);
  } else if (int err = make_own_folder_usable(dir.get(), root)) {
    remover.note("", err);
  } else {
    remover.empty(dir.get(), "", 0);
  }
  return remover.take();
}

TreeLeft remove_tree_at(const UniqueFd& dir, const std::string& name,
                        const std::atomic<bool>* stop) {
  // The tree is on the mount of the folder that holds it.
  Facts root;
  const bool known = facts_of(dir.get(), "", AT_EMPTY_PATH, &root);
  TreeRemover remover(root, stop);
  if (!known) {
    remover.note(name, errno);
  } else {
    remover.remove_entry(dir.get(), name, name, -1);  // its entries are at depth 0
  }
  return remover.take();
}

Status remove_tree(const fs::path& path_in) {
  fs::path path = path_in;
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/b/"
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Result<UniqueFd> dir = open_dir(parent);
  if (!dir.ok())
    return dir.error().os_error() == ENOENT ? Status() : Status(std::move(dir).error());
  TreeLeft left = remove_tree_at(*dir, path.filename());
  if (left.count > 0) return UpdateError::io(left.error);
  return {};
}

Status remove_at(const UniqueFd& dir, const std::string& name, bool folder) {
  before_change();
  if (::unlinkat(dir.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return last_error();
  return {};
}

Result<UniqueFd> open_dir_at(const UniqueFd& dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_for_read(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Result<std::string> read_file(const fs::path& path) {
  QV_ASSIGN_OR_RETURN(UniqueFd fd, open_for_read(path));
  return read_all(fd);
}

Result<std::string> read_all(const UniqueFd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(UpdateError::io(errno));
  std::string out;
  // The size is only a hint: the file may change while it is read.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(UpdateError::io(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<UniqueFd> open_dir(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> create_new_at(const UniqueFd& dir, const std::string& name) {
  before_change();
  int fd;
  do {
    fd = ::openat(dir.get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_entry_at(const UniqueFd& dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir.get(), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  return UniqueFd(fd);
}

Status rename_at(const UniqueFd& dir, const std::string& from, const std::string& to) {
  before_change();
  if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0) return last_error();
  return {};
}

Result<bool> names_same_file(const UniqueFd& fd, const UniqueFd& dir, const fs::path& path,
                             bool follow) {
  struct stat held;
  if (::fstat(fd.get(), &held) != 0) return unexpected(UpdateError::io(errno));
  struct stat named;
  if (::fstatat(dir.valid() ? dir.get() : AT_FDCWD, path.c_str(), &named,
                follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return unexpected(UpdateError::io(errno));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<std::vector<std::string>> list_dir(const fs::path& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return unexpected(UpdateError::io(errno));
  return read_names(std::move(dir));
}

Result<std::vector<std::string>> list_dir_at(const UniqueFd& dir) {
  return list_names_at(dir.get());
}

Result<bool> path_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return unexpected(UpdateError::io(errno));
}

Result<bool> entry_status(const fs::path& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return unexpected(UpdateError::io(errno));
}

Result<bool> entry_status_at(const UniqueFd& dir, const std::string& name, struct stat* st) {
  if (::fstatat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return unexpected(UpdateError::io(errno));
}

FileLen is_file_with_len(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<uint64_t>(st.st_size)};
}

namespace testing {

void arm_crash_after(int64_t n) {
  g_left.store(n < 0 ? 0 : n);
  g_count.store(0);
  g_armed.store(true);
}

void disarm() { g_armed.store(false); }

void before_each_change(std::function<void()> fn) { g_before_change = std::move(fn); }

int64_t mutations_so_far() { return g_count.load(); }

}  // namespace testing
}  // namespace quarvelle
