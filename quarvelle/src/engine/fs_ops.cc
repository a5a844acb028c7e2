#include "quarvelle/src/engine/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
  if (::chmod(path.c_str(), mode) != 0) return last_error();
  return {};
}

Status remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(path);

  // The names are read whole and the folder closed before anything is
  // removed, so that a deep tree does not hold one open folder per level.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, list_dir(path));
  for (const std::string& name : names) QV_TRY(remove_tree(path / name));
  return remove_dir(path);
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
  // A descriptor of its own ("." of the folder, not a dup): the listing's
  // position is not shared with `dir`.
  int fd;
  do {
    fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(UpdateError::io(errno));
  UniqueFd own(fd);
  UniqueDir listing(::fdopendir(own.get()));
  if (!listing) return unexpected(UpdateError::io(errno));
  (void)own.release();  // the listing closes it now
  return read_names(std::move(listing));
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
