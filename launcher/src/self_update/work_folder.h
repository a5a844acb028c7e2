// The launcher install's work folders: hidden folders beside the running
// bundle (".{bundle's name}.update-XXXXXX", on the bundle's file system so
// that the swap is one rename) that hold the downloaded package, the
// unpacked bundle and, after the swap, the old bundle.
//
// A work folder is locked (an flock on the folder itself) from just after
// it is made until it has been removed, and the lock goes with the process.
// A work folder that nobody locks was left by an install that ended without
// cleaning up (a crash, a kill, the window closed, a removal that failed);
// remove_stale_work_folders removes those and never one in use. On a file
// system without advisory locks nothing tells the two apart, so nothing is
// removed there but by its own install.
//
// The folder beside the bundle may be shared with other users, so only the
// launcher's own is removed: a folder (not a link) of the work-folder name
// that the running user owns with a work folder's mode (0700, with the
// set-group-ID bit where the folder beside the bundle passes it on). Its content
// is removed through descriptors: each entry is looked up in the open
// folder that holds it and folders are opened without following links, so
// an entry renamed or replaced by a link meanwhile is removed as what it is
// then (a link as a link) and nothing outside the work folder is reached.
// Nothing on another file system (a mount point inside) is entered. Every
// entry that can be removed is; what cannot stays, logged once per removal
// (one line on standard error), and is tried again next time.
//
// Thread: a WorkFolder is used by one thread at a time;
// remove_stale_work_folders may be called from any thread.
#ifndef LAUNCHER_SELFUPDATE_WORK_FOLDER_H_
#define LAUNCHER_SELFUPDATE_WORK_FOLDER_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

class WorkFolder {
 public:
  // Makes and locks a new work folder beside the bundle folder `bundle`.
  // Error: "The launcher cannot write beside its folder in {parent}: {why}".
  static quarvelle::Expected<WorkFolder, std::string> make(const std::filesystem::path& bundle);

  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, std::filesystem::path())), lock_(std::move(other.lock_)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removes the folder with everything in it, then lets go of its lock
  // (what cannot be removed is left to remove_stale_work_folders).
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(std::filesystem::path path, quarvelle::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  quarvelle::UniqueFd lock_;  // the open folder holding the lock; empty once moved from
};

// Removes every work folder beside `bundle` that no install holds and the
// running user owns. Never fails: what cannot be removed now stays for the
// next time. Answers how many entries stayed in the folders it removed.
size_t remove_stale_work_folders(const std::filesystem::path& bundle);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_WORK_FOLDER_H_
