// One writer per install folder at a time, across processes: an exclusive
// advisory lock (flock) on the install folder itself, opened read-only, so
// the lock adds no file to the folder's layout. The engine takes it only
// where it writes: apply_update for its whole run, recover_journal only
// when it finds a journal to replay (and then around the replay), and
// verify_install for its whole run (so that no commit changes the files
// under it). The channel check takes it only to replay a journal, or to
// wait for a commit it finds under way; never while it waits on the store,
// and not at all when there is no journal. A caller that runs several
// operations as one (the launcher's jobs, the driver's update: check, then
// apply of what the check planned) holds it across them.
//
// The lock is on the folder the path names when it is granted: a holder
// may remove the folder (an uninstall ends so) and another program make it
// again while a writer waits, so a writer that gets the lock looks again
// at what the path names and, when that is another folder or nothing,
// starts over on it (within the same wait).
//
// A folder someone else holds is waited for, a few seconds (kFolderLockWait,
// polling): a launcher closed during a job gives that job 5 s to stop, so
// the next program gets the folder once it is done. Past the wait the
// answer is Refused kFolderBusyText, before anything was changed; so a
// second writer racing an update that runs for minutes is still refused. A
// caller that must not block (a command on the window's thread) passes
// FolderLockWait::none(). The lock goes with the process, so a crashed
// writer leaves nothing behind.
//
// Nesting: the thread that holds a folder's lock may take it again (an
// operation that calls another, or a caller that holds the folder across
// several operations), at once; the folder stays locked until the outermost
// holder lets go. Another thread of the same process waits and is refused
// like another process.
//
// An empty lock (held() false) is answered when there is nothing to lock:
// the folder does not exist (or is not a folder), so there is nothing in it
// to write until someone creates it (apply creates the folder before it
// locks it); or its file system has no advisory locks (ENOLCK, EOPNOTSUPP),
// where refusing would make the folder unusable.
//
// Errors: Refused kFolderBusyText; Cancelled when the wait's cancel flag is
// set while it waits; Io when the folder exists but cannot be opened or
// locked for another reason.
// Thread: any thread; the process-wide table of held folders is guarded
// inside. A wait's clock and sleep are called on the waiting thread.
#ifndef QUARVELLE_ENGINE_FOLDER_LOCK_H_
#define QUARVELLE_ENGINE_FOLDER_LOCK_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/progress.h"

namespace quarvelle {

inline constexpr std::string_view kFolderBusyText = "another program is updating this folder";

// How long a writer waits for a folder that someone else holds.
inline constexpr std::chrono::milliseconds kFolderLockWait{10000};
// How often it looks again meanwhile.
inline constexpr std::chrono::milliseconds kFolderLockPoll{100};

// How lock_install_folder waits; tests replace the clock and the sleep.
struct FolderLockWait {
  // Zero: refuse at once.
  std::chrono::milliseconds limit = kFolderLockWait;
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called with at most kFolderLockPoll between two looks. Empty: a real
  // sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // When set and found set between two looks, the wait ends with Cancelled.
  const CancelFlag* cancel = nullptr;
  // When set and answering false between two looks, the wait ends with an
  // empty lock: what the caller waited for was done meanwhile by the holder
  // (a journal replay waits only while the journal is there).
  std::function<bool()> still_needed;

  static FolderLockWait none() {
    return FolderLockWait{std::chrono::milliseconds(0), {}, {}, {}, {}};
  }
};

// One hold of an install folder's lock; lets go when destroyed.
class FolderLock {
 public:
  FolderLock() = default;  // holds nothing
  FolderLock(FolderLock&& other) noexcept
      : key_(other.key_), held_(std::exchange(other.held_, false)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  bool held() const { return held_; }
  // Lets go now; nothing when it holds nothing.
  void release();

 private:
  friend Result<FolderLock> lock_install_folder(const std::filesystem::path& root,
                                                const FolderLockWait& wait);
  using Key = std::pair<dev_t, ino_t>;
  explicit FolderLock(Key key) : key_(key), held_(true) {}

  Key key_{};
  bool held_ = false;
};

// Takes the exclusive lock of the install folder `root` for the calling
// thread, waiting for it as `wait` says (see the file comment).
Result<FolderLock> lock_install_folder(const std::filesystem::path& root,
                                       const FolderLockWait& wait = {});

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FOLDER_LOCK_H_
