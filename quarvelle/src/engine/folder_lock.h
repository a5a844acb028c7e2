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
// caller that must not block passes FolderLockWait::none(); a command on
// the window's thread passes FolderLockWait::at_once(), which replays no
// journal either. The lock goes with the process, so a crashed
// writer leaves nothing behind.
//
// Nesting: the thread that holds a folder's lock may take it again (an
// operation that calls another, or a caller that holds the folder across
// several operations), at once; the folder stays locked until the outermost
// holder lets go. Another thread of the same process waits and is refused
// like another process.
//
// The answer says what it is (FolderHold): held, or why nothing is held:
// no folder at the path (nothing in it to write until someone makes it;
// apply makes the folder and locks it through lock_install_folder_to_write),
// a file system without advisory locks (ENOLCK, EOPNOTSUPP: refusing would
// make the folder unusable), or no longer needed (the wait's still_needed
// said so). Each caller decides for each of them: only a held folder, or
// one that no program can lock, lets a writer go on.
//
// Errors: Refused kFolderBusyText; Cancelled when the wait's cancel flag is
// found set; Io "{folder}: {system text}" when the folder exists but cannot
// be opened or locked for another reason. The cancel flag and the overall
// limit are looked at after every look that did not end the wait, whether
// the folder was held by someone else or replaced meanwhile.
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
  // When set and answering false between two looks, the wait ends with
  // FolderHold::kNotNeeded: what the caller waited for was done meanwhile
  // by the holder (a journal replay waits only while the journal is there).
  std::function<bool()> still_needed;
  // False: a journal found is not replayed (journal.h), as a replay may
  // move and hash a whole build; the reader is refused as by a holder, and
  // a caller that may take long (the check, a job) finishes the commit.
  bool replay = true;

  static FolderLockWait none() {
    return FolderLockWait{std::chrono::milliseconds(0), {}, {}, {}, {}, true};
  }
  // A command on the window's thread: no wait, and no replay.
  static FolderLockWait at_once() {
    FolderLockWait w = none();
    w.replay = false;
    return w;
  }
};

// What lock_install_folder found.
enum class FolderHold {
  kHeld,         // this thread holds the folder
  kNoFolder,     // nothing at the path is a folder: nothing to lock yet
  kUnsupported,  // the folder's file system has no advisory locks
  kNotNeeded,    // the wait's still_needed answered false; also a lock let go
};

// One answer of lock_install_folder; a held folder is let go when the
// object is destroyed or released.
class FolderLock {
 public:
  explicit FolderLock(FolderHold hold = FolderHold::kNotNeeded)
      : hold_(hold == FolderHold::kHeld ? FolderHold::kNotNeeded : hold) {}
  FolderLock(FolderLock&& other) noexcept
      : key_(other.key_), hold_(std::exchange(other.hold_, FolderHold::kNotNeeded)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  FolderHold hold() const { return hold_; }
  bool held() const { return hold_ == FolderHold::kHeld; }
  // Lets go now (hold() becomes kNotNeeded); nothing when it holds nothing.
  void release();

 private:
  friend class FolderLockTable;
  using Key = std::pair<dev_t, ino_t>;
  explicit FolderLock(Key key) : key_(key), hold_(FolderHold::kHeld) {}

  Key key_{};
  FolderHold hold_ = FolderHold::kNotNeeded;
};

// Takes the exclusive lock of the install folder `root` for the calling
// thread, waiting for it as `wait` says (see the file comment). Answers
// kHeld, kNoFolder, kUnsupported, or kNotNeeded (wait.still_needed).
Result<FolderLock> lock_install_folder(const std::filesystem::path& root,
                                       const FolderLockWait& wait = {});

// lock_install_folder for a writer that may make the folder (an install):
// where no folder is, it is made (with its missing parents, as make_dirs)
// and locked, and made again when it is removed before the lock is taken,
// all within the one wait. Answers kHeld or kUnsupported (or kNotNeeded
// by wait.still_needed), never kNoFolder. Errors: those of
// lock_install_folder, and Io "{folder}: {system text}" when it cannot be
// made.
Result<FolderLock> lock_install_folder_to_write(const std::filesystem::path& root,
                                                const FolderLockWait& wait = {});

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FOLDER_LOCK_H_
