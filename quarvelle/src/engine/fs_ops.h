// The file operations of the engine. Every operation that changes the drive
// (create a folder, open for writing, write, flush, rename, remove, change a
// mode, set a length) goes through this layer, so that the crash tests
// (fs_ops_testing.h) can end the process before any chosen one of them.
// A few read-only helpers live here too; they do not count as changes.
//
// Errors: every failure is UpdateError::io(errno), keeping the number so
// that callers can tell "not found" from other failures and add their own
// wording.
//
// Thread: all functions may be called from any thread at once; they keep no
// state besides the crash seam's counter.
#ifndef QUARVELLE_ENGINE_FS_OPS_H_
#define QUARVELLE_ENGINE_FS_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

// Owns one file descriptor and closes it when destroyed (ignoring the close
// error there; call close() to see it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports the system's answer (a delayed write
  // error can show up here). The object is empty afterwards either way.
  Status close();

 private:
  int fd_ = -1;
};

// The folder and every missing ancestor, each created with mode 0777 less
// the process's file-mode mask. An existing folder (or a link to one) is
// success; an existing non-folder in the way is Io.
Status make_dirs(const std::filesystem::path& dir);

// How open_for_write treats an existing file.
enum class OpenMode {
  kTruncate,  // cut to length 0
  kKeep,      // keep its bytes; writing starts at offset 0
};

// Opens a file for writing, creating it with mode 0666 less the mask.
Result<UniqueFd> open_for_write(const std::filesystem::path& path, OpenMode mode);

// Writes all of `bytes` at the descriptor's current position.
Status write_all(const UniqueFd& fd, std::string_view bytes);

// Flushes the file's data to the storage device itself, not only to the
// drive's cache where the platform tells the two apart (F_FULLFSYNC);
// elsewhere it is fsync.
Status full_flush(const UniqueFd& fd);

// Sets the file's length (ftruncate): cuts off a tail or extends with zeros.
Status set_length(const UniqueFd& fd, uint64_t length);

// Moves the descriptor's position to `offset` (not a change of the drive).
Status seek_to(const UniqueFd& fd, uint64_t offset);

// rename(2): replaces an existing target in one step.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2): a file or a link (never what the link points to).
Status remove_file(const std::filesystem::path& path);

// rmdir(2): only an empty folder.
Status remove_dir(const std::filesystem::path& path);

// chmod(2) of the entry the path names itself, never of what a link there
// points to (a link fails with EOPNOTSUPP); the mask does not apply.
Status set_mode(const std::filesystem::path& path, mode_t mode);

// The one tree remover. It works through descriptors: each entry is looked
// up in the open folder that holds it, folders are opened without
// following links, and an entry renamed or replaced by a link meanwhile is
// removed as what it is then (a link as a link), so nothing outside the
// tree is reached. It does not enter a folder on another mount (a mount
// point or a bind mount of the same file system: the mount id where the
// system gives one, else the device), nor folders nested more than
// kMaxTreeDepth levels below the folder it empties (each level holds an
// open folder while it is emptied). A folder of the running user's own
// that its owner may not read, write or search (a licenses/ at 0555) is
// given those rights first, nothing else's mode is changed. It goes on past
// failures: every entry that can be removed is, and what cannot stays with
// the folders that lead to it. Each removal and mode change counts as one
// change of the crash seam.
inline constexpr int kMaxTreeDepth = 128;

// What a tree removal left.
struct TreeLeft {
  size_t count = 0;      // entries that could not be removed (the folders
                         // that lead to them stay too, uncounted)
  std::string first;     // the first of them, relative to the open folder
                         // given (with remove_tree_at: starting with `name`)
  std::string why;       // why it stays: the system's text or ours
  int error = 0;         // and as a system error number
  bool stopped = false;  // the stop flag read true: the rest was not tried
};

// Whether the open `entry` lies on the mount of the open folder `dir`, as
// the tree remover judges it (a mount point or a bind mount on `entry`
// does not); false when either cannot be examined (not a change).
bool on_mount_of(const UniqueFd& entry, const UniqueFd& dir);

// Removes everything in the open folder `dir` (not the folder itself). Stops
// before the next entry once `stop` (may be null) reads true.
TreeLeft empty_tree(const UniqueFd& dir, const std::atomic<bool>* stop = nullptr);

// Removes the entry `name` of the open folder `dir`: a folder with
// everything in it, anything else as itself. An entry that is not there is
// removed already.
TreeLeft remove_tree_at(const UniqueFd& dir, const std::string& name,
                        const std::atomic<bool>* stop = nullptr);

// remove_tree_at for a path (the folders on its way followed as given):
// the first entry that stays as Io with its error number; a path that is
// not there is success.
Status remove_tree(const std::filesystem::path& path);

// unlinkat(2) in the open folder `dir`: the entry `name` when it is a file
// or a link (never what the link points to), or with `folder` an empty
// folder. The name is looked up in `dir` alone, whatever happens to the
// path `dir` was opened by.
Status remove_at(const UniqueFd& dir, const std::string& name, bool folder);

// The folder `name` in the open folder `dir`, opened for reading, never
// through a link: a link (or anything but a folder) there fails with
// ELOOP or ENOTDIR (not a change).
Result<UniqueFd> open_dir_at(const UniqueFd& dir, const std::string& name);

// Opens a file for reading (not a change).
Result<UniqueFd> open_for_read(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// The folder at `path` open for reading, links followed (not a change).
Result<UniqueFd> open_dir(const std::filesystem::path& path);

// Creates `name` in the open folder `dir` as a new, empty file open for
// writing (mode 0666 less the mask): never through a link, never blocking
// on a FIFO; EEXIST when anything at all stands at that name.
Result<UniqueFd> create_new_at(const UniqueFd& dir, const std::string& name);

// Opens the entry `name` of the open folder `dir` for reading, never
// through a link (ELOOP) and without blocking on a FIFO (not a change).
// The caller looks at what it opened (fstat) before it reads.
Result<UniqueFd> open_entry_at(const UniqueFd& dir, const std::string& name);

// renameat(2) within the open folder `dir`: replaces an existing `to` (a
// file, or a link as itself) in one step.
Status rename_at(const UniqueFd& dir, const std::string& from, const std::string& to);

// Everything left to read from `fd` (not a change).
Result<std::string> read_all(const UniqueFd& fd);

// Whether `path` names the file open as `fd` now (same device and inode):
// false when nothing is there (ENOENT, ENOTDIR) or another file is. The
// path is looked up in the open folder `dir` when it is valid, else as
// given; a link at its last step is followed only with `follow`. Io for
// any other failure (not a change).
Result<bool> names_same_file(const UniqueFd& fd, const UniqueFd& dir,
                             const std::filesystem::path& path, bool follow);

// The names in a folder, without "." and "..", sorted by their bytes so
// that every walk goes the same way (not a change).
Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir);

// The names in the open folder `dir`, as list_dir (not a change; `dir`
// itself is not read from, so it may be listed again).
Result<std::vector<std::string>> list_dir_at(const UniqueFd& dir);

// Whether a path exists, following links: true when its metadata can be
// read, false when it (or a folder on its way) does not exist (ENOENT,
// ENOTDIR), Io for any other failure (no permission, a link loop, a read
// error), so that an unreadable record is never mistaken for a missing one.
Result<bool> path_exists(const std::filesystem::path& path);

// lstat(2) into `st`: the entry itself, a link not followed. False when it
// (or a folder on its way) does not exist (ENOENT, ENOTDIR), Io for any
// other failure (not a change).
Result<bool> entry_status(const std::filesystem::path& path, struct stat* st);

// entry_status of the entry `name` of the open folder `dir`.
Result<bool> entry_status_at(const UniqueFd& dir, const std::string& name, struct stat* st);

struct FileLen {
  bool is_file = false;  // a regular file, links followed
  uint64_t len = 0;      // its length; 0 when not a regular file

  friend bool operator==(const FileLen&, const FileLen&) = default;
};

// The planning test of a path: regular file (links followed) and length. A
// path whose metadata cannot be read is not a regular file. Never fails.
FileLen is_file_with_len(const std::filesystem::path& path);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FS_OPS_H_
