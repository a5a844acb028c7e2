// One engine operation per install folder at a time, across processes: an
// exclusive advisory lock (flock) on the install folder itself, opened
// read-only, so the lock adds no file to the folder's layout. Every engine
// operation that may write an install folder takes it first (the channel
// check, apply, verify and the journal replay), so every caller is covered:
// the launcher, a second launcher, quarvelle-driver. A second writer is
// refused with kFolderBusyText before it changes anything; the lock goes
// with the process, so a crashed writer leaves nothing behind.
//
// Nesting: the thread that holds a folder's lock may take it again (an
// operation that calls another, or a caller that holds the folder across
// several operations); the folder stays locked until the outermost holder
// lets go. Another thread of the same process is refused like another
// process.
//
// An empty lock (held() false) is answered when there is nothing to lock:
// the folder does not exist (or is not a folder), so there is nothing in it
// to write until someone creates it (apply creates the folder before it
// locks it); or its file system has no advisory locks (ENOLCK, EOPNOTSUPP),
// where refusing would make the folder unusable.
//
// Errors: Refused kFolderBusyText; Io when the folder exists but cannot be
// opened or locked for another reason.
// Thread: any thread; the process-wide table of held folders is guarded
// inside.
#ifndef QUARVELLE_ENGINE_FOLDER_LOCK_H_
#define QUARVELLE_ENGINE_FOLDER_LOCK_H_

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

inline constexpr std::string_view kFolderBusyText = "another program is updating this folder";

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
  friend Result<FolderLock> lock_install_folder(const std::filesystem::path& root);
  using Key = std::pair<dev_t, ino_t>;
  explicit FolderLock(Key key) : key_(key), held_(true) {}

  Key key_{};
  bool held_ = false;
};

// Takes the exclusive lock of the install folder `root` for the calling
// thread, without waiting (see the file comment).
Result<FolderLock> lock_install_folder(const std::filesystem::path& root);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FOLDER_LOCK_H_
