#include "quarvelle/src/engine/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"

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

}  // namespace

// Makes the answers that hold a folder.
class FolderLockTable {
 public:
  static FolderLock held(FolderLock::Key key) { return FolderLock(key); }
};

namespace {

// Why one look did not end the wait.
enum class NotYet {
  kAnswered,  // it did: the look has its answer
  kTaken,     // someone else holds the folder
  kReplaced,  // the folder locked is no longer the one the path names
};

// The folder at `root`, open to be locked, with its identity.
struct Opened {
  UniqueFd fd;
  std::pair<dev_t, ino_t> key;
};

// Opens the folder at `root`; nothing when no folder is there.
Result<std::optional<Opened>> open_folder(const std::filesystem::path& root) {
  Result<UniqueFd> opened = open_dir(root);
  if (!opened.ok()) {
    const int err = opened.error().os_error();
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return unexpected(io_error_at(root, std::move(opened).error()));
  }
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) {
    return unexpected(io_error_at(root, UpdateError::io(errno)));
  }
  return std::optional<Opened>(Opened{std::move(opened).value(), {st.st_dev, st.st_ino}});
}

// One try at the lock of the folder `folder`, opened from `root`: kAnswered
// with `answer` set (held, no lock support), or why not yet. (No variant of
// the two: g++ 12 takes a moved FolderLock in one for uninitialized.)
Result<NotYet> try_lock_once(const std::filesystem::path& root, Opened& folder,
                             FolderLock& answer) {
  std::lock_guard<std::mutex> lock(table_mutex());
  auto it = table().find(folder.key);
  if (it != table().end()) {
    if (it->second.owner != std::this_thread::get_id()) return NotYet::kTaken;
    ++it->second.depth;
    answer = FolderLockTable::held(folder.key);
    return NotYet::kAnswered;
  }
  int rc;
  do {
    rc = ::flock(folder.fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOLCK || errno == EOPNOTSUPP) {
      answer = FolderLock(FolderHold::kUnsupported);
      return NotYet::kAnswered;
    }
    if (errno == EWOULDBLOCK) return NotYet::kTaken;
    return unexpected(io_error_at(root, UpdateError::io(errno)));
  }
  // The holder we waited for may have removed the folder (an uninstall
  // ends so), and someone may have made it again: a lock on the removed one
  // would guard nothing.
  QV_ASSIGN_OR_RETURN(bool same, at_path(root, names_same_file(folder.fd, UniqueFd(), root, true)));
  if (!same) return NotYet::kReplaced;
  table().emplace(folder.key, Held{std::this_thread::get_id(), 1, folder.fd.release()});
  answer = FolderLockTable::held(folder.key);
  return NotYet::kAnswered;
}

// The wait around the tries; `make` makes the folder where none is. The
// folder stays open between two tries, and is opened again once it turns
// out replaced.
Result<FolderLock> wait_for_folder(const std::filesystem::path& root, const FolderLockWait& wait,
                                   bool make) {
  auto now = [&wait] { return wait.now ? wait.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  std::optional<Opened> folder;
  for (;;) {
    NotYet why = NotYet::kReplaced;  // look again at once
    if (!folder) {
      QV_ASSIGN_OR_RETURN(folder, open_folder(root));
      if (!folder && !make) return FolderLock(FolderHold::kNoFolder);
      if (!folder) {
        QV_TRY(at_path(root, make_dirs(root)));
        QV_ASSIGN_OR_RETURN(folder, open_folder(root));
      }
    }
    // No folder here means it was removed as soon as it was made.
    if (folder) {
      FolderLock answer;
      QV_ASSIGN_OR_RETURN(why, try_lock_once(root, *folder, answer));
      if (why == NotYet::kAnswered) return answer;
      if (why == NotYet::kReplaced) folder.reset();  // closing it lets go of it
    }
    // Every way that goes on looks at the stop and the limit first.
    if (wait.cancel && is_cancelled(*wait.cancel)) return unexpected(UpdateError::cancelled());
    if (wait.still_needed && !wait.still_needed()) return FolderLock(FolderHold::kNotNeeded);
    const auto left =
        wait.limit - std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    if (left <= std::chrono::milliseconds(0)) return busy();
    if (why == NotYet::kReplaced) continue;
    const auto pause = std::min(left, kFolderLockPoll);
    if (wait.sleep) {
      wait.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    hold_ = std::exchange(other.hold_, FolderHold::kNotNeeded);
  }
  return *this;
}

void FolderLock::release() {
  if (hold_ != FolderHold::kHeld) return;
  hold_ = FolderHold::kNotNeeded;
  std::lock_guard<std::mutex> lock(table_mutex());
  auto it = table().find(key_);
  if (it == table().end() || --it->second.depth > 0) return;
  ::close(it->second.fd);
  table().erase(it);
}

Result<FolderLock> lock_install_folder(const std::filesystem::path& root,
                                       const FolderLockWait& wait) {
  return wait_for_folder(root, wait, false);
}

Result<FolderLock> lock_install_folder_to_write(const std::filesystem::path& root,
                                                const FolderLockWait& wait) {
  return wait_for_folder(root, wait, true);
}

}  // namespace quarvelle
