#include "quarvelle/src/engine/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "quarvelle/src/engine/fs_ops.h"

namespace quarvelle {
namespace {

// A folder this process holds: by whom, how often, and the descriptor that
// carries the flock (closing it lets go).
struct Held {
  std::thread::id owner;
  unsigned depth = 0;
  int fd = -1;
};

// Never destroyed: a thread may still let go of a folder while the process
// ends.
std::mutex& table_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::pair<dev_t, ino_t>, Held>& table() {  // guarded by table_mutex()
  static auto* t = new std::map<std::pair<dev_t, ino_t>, Held>;
  return *t;
}

Result<FolderLock> busy() { return unexpected(UpdateError::refused(std::string(kFolderBusyText))); }

// Whether `root` names the folder `key` now: false when the path is gone or
// names another folder.
Result<bool> names_folder(const std::filesystem::path& root, std::pair<dev_t, ino_t> key) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return unexpected(UpdateError::io(errno));
  }
  return st.st_dev == key.first && st.st_ino == key.second;
}

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void FolderLock::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> lock(table_mutex());
  auto it = table().find(key_);
  if (it == table().end() || --it->second.depth > 0) return;
  ::close(it->second.fd);
  table().erase(it);
}

Result<FolderLock> lock_install_folder(const std::filesystem::path& root,
                                       const FolderLockWait& wait) {
  auto now = [&wait] { return wait.now ? wait.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  // Once more, on what the path names then, each time the folder locked
  // turns out to be one the path no longer names.
  for (;;) {
    int raw;
    do {
      raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FolderLock();
      return unexpected(UpdateError::io(errno));
    }
    UniqueFd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(UpdateError::io(errno));
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};

    bool replaced = false;
    while (!replaced) {
      {
        std::lock_guard<std::mutex> lock(table_mutex());
        auto it = table().find(key);
        if (it != table().end()) {
          if (it->second.owner == std::this_thread::get_id()) {
            ++it->second.depth;
            return FolderLock(key);
          }
        } else {
          int rc;
          do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
          } while (rc != 0 && errno == EINTR);
          if (rc == 0) {
            // The holder we waited for may have removed the folder (an
            // uninstall ends so), and someone may have made it again: a
            // lock on the removed one would guard nothing.
            QV_ASSIGN_OR_RETURN(bool same, names_folder(root, key));
            if (same) {
              table().emplace(key, Held{std::this_thread::get_id(), 1, fd.release()});
              return FolderLock(key);
            }
            replaced = true;  // closing the descriptor lets go of it
            continue;
          }
          if (errno == ENOLCK || errno == EOPNOTSUPP) return FolderLock();
          if (errno != EWOULDBLOCK) return unexpected(UpdateError::io(errno));
        }
      }
      // Someone else has the folder: look again shortly, up to the limit.
      if (wait.cancel && is_cancelled(*wait.cancel)) return unexpected(UpdateError::cancelled());
      if (wait.still_needed && !wait.still_needed()) return FolderLock();
      const auto left =
          wait.limit - std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
      if (left <= std::chrono::milliseconds(0)) return busy();
      const auto pause = std::min(left, kFolderLockPoll);
      if (wait.sleep) {
        wait.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }
}

}  // namespace quarvelle
