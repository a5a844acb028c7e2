// The launcher install's work folders: hidden folders beside the running
// bundle (".{bundle's name}.update-XXXXXX", on the bundle's file system so
// that the swap is one rename) that hold the unpacked bundle and, after the
// swap, the old bundle.
//
// A work folder is locked (an flock on the folder itself) from just after
// it is made until it has been removed, and the lock goes with the process.
// A work folder that nobody locks was left by an install that ended without
// cleaning up (a crash, a kill, the window closed, a removal that failed);
// remove_stale_work_folders removes those and never one in use. On a file
// system without advisory locks nothing tells the two apart, so nothing is
// removed there but by its own install.
//
// Only the launcher's own folders are removed. Each work folder is noted
// when it is made, in a folder of the launcher's settings folder that only
// the running user may write (one empty file per work folder, named by the
// identities of the folder beside the bundle and of the work folder:
// device, inode and, where the file system keeps one, birth time), and the
// note is forgotten once the folder is gone. Where users other than the
// running one (and root) may rename entries of the folder beside the bundle
// (it is writable by its group or by others without the sticky bit, or
// another user owns it), owner and mode prove nothing: another user can
// give any of the player's own folders a work folder's name, so only noted
// folders are removed there. Elsewhere a folder (not a link) of the
// work-folder name that the running user owns with a work folder's mode
// (0700, with the set-group-ID bit where the folder beside the bundle
// passes it on) is the launcher's own, noted or not. A work folder made by
// an install that was killed before it could note it (between its making
// and its note) stays in a shared folder; it is empty.
//
// The removal itself is fs_ops' tree remover (descriptor-relative, never
// through a link, nothing on another mount, the player's own read-only
// folders made writable first). What cannot be removed stays, logged once
// per removal (one line on standard error), and is tried again next time.
//
// Thread: a WorkFolder is used by one thread at a time;
// remove_stale_work_folders may be called from any thread, also while
// another program of the same user makes or removes work folders.
#ifndef LAUNCHER_SELFUPDATE_WORK_FOLDER_H_
#define LAUNCHER_SELFUPDATE_WORK_FOLDER_H_

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// The notes' folder in the launcher's settings folder.
inline constexpr std::string_view kWorkFolderNotesName = "update-folders";

// Where the launcher whose settings folder is `config_dir` notes its work
// folders.
std::filesystem::path work_folder_notes(const std::filesystem::path& config_dir);

class WorkFolder {
 public:
  // Makes and locks a new work folder beside the bundle folder `bundle` and
  // notes it in `notes` (made, mode 0700, when missing). Errors: "The
  // launcher cannot write beside its folder in {parent}: {why}", "The
  // launcher cannot note its work folder in {notes}: {why}" (the folder
  // is then removed again), "The launcher cannot note its work folder: it
  // has no settings folder" (`notes` empty).
  static quarvelle::Expected<WorkFolder, std::string> make(const std::filesystem::path& bundle,
                                                           const std::filesystem::path& notes);

  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, std::filesystem::path())),
        lock_(std::move(other.lock_)),
        notes_(std::move(other.notes_)),
        note_(std::move(other.note_)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removes the folder with everything in it and forgets its note, then
  // lets go of its lock (what cannot be removed is left, noted, to
  // remove_stale_work_folders).
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

  // Leaves the folder with all it holds and forgets its note: it holds
  // what may not be the launcher's own. Where others may rename entries
  // beside the bundle no clean-up takes it then.
  void keep();

 private:
  WorkFolder(std::filesystem::path path, quarvelle::UniqueFd lock, std::filesystem::path notes,
             std::string note)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        notes_(std::move(notes)),
        note_(std::move(note)) {}

  std::filesystem::path path_;
  quarvelle::UniqueFd lock_;  // the open folder holding the lock; empty once moved from
  std::filesystem::path notes_;
  std::string note_;  // its note's name in notes_
};

// Removes every work folder beside `bundle` that no install holds and that
// is the launcher's own (above), and forgets the notes of this folder's
// work folders that are gone. `notes` may name no folder (nothing noted).
// Stops before the next entry once `stop` (may be null) reads true. Never
// fails: what cannot be removed now stays for the next time. Answers how
// many entries stayed in the folders it removed.
size_t remove_stale_work_folders(const std::filesystem::path& bundle,
                                 const std::filesystem::path& notes,
                                 const std::atomic<bool>* stop = nullptr);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_WORK_FOLDER_H_
