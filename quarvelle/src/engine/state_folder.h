// The launcher's state folder inside an install folder (the root), and the
// small file operations every engine step uses to write records and move
// files: whole-file writes through a temporary file, renames and removals
// whose errors name the paths, mode changes and pruning of emptied folders.
//
// Layout, relative to the root:
//   .brackenhue/installed.json        the install record
//   .brackenhue/manifest.json.gz      the installed build's manifest (gzip)
//   .brackenhue/journal.json          the commit journal, while a commit runs
//   .brackenhue/repair.json           the launcher's note of a repair not finished
//   .brackenhue/staging/              the work area of an update
//   .brackenhue/staging/chunks/<id>   downloaded chunks, raw
//   .brackenhue/staging/files/<path>  assembled game files
//   .brackenhue/staging/manifest.json.gz  the new build's manifest
// Any of these files with ".tmp" appended is a write_atomic leftover.
//
// The record files (installed.json, manifest.json.gz, journal.json, the
// staged manifest and repair.json: StateFile) are read and written only as
// regular files, never through a link (at their own name, at .brackenhue or
// at staging), never blocking on a FIFO, and nothing outside the install
// folder is ever written in their name.
//
// Paths in error texts are shown through shown_value (cut, escaped).
// Errors: Io, keeping the system's error number; the state files'
// functions also Malformed for something of the wrong kind at a record's
// name or on its way.
// Thread: no state. The engine's operations hold the install folder's lock
// (folder_lock.h) while they use these.
#ifndef QUARVELLE_ENGINE_STATE_FOLDER_H_
#define QUARVELLE_ENGINE_STATE_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

inline constexpr std::string_view kStateDirName = ".brackenhue";
inline constexpr std::string_view kInstalledFileName = "installed.json";
inline constexpr std::string_view kManifestFileName = "manifest.json.gz";
inline constexpr std::string_view kJournalFileName = "journal.json";
inline constexpr std::string_view kRepairFileName = "repair.json";
inline constexpr std::string_view kStagingDirName = "staging";
inline constexpr std::string_view kChunksDirName = "chunks";
inline constexpr std::string_view kFilesDirName = "files";
inline constexpr std::string_view kTmpSuffix = ".tmp";

// root/.brackenhue
std::filesystem::path state_dir(const std::filesystem::path& root);
// root/.brackenhue/staging
std::filesystem::path staging_dir(const std::filesystem::path& root);
// root/.brackenhue/staging/chunks and root/.brackenhue/staging/files
std::filesystem::path staging_chunks_dir(const std::filesystem::path& root);
std::filesystem::path staging_files_dir(const std::filesystem::path& root);

// Writes `bytes` as the whole new content of `target`: makes the parent
// folders (0777 less the mask), writes target + ".tmp" as a new file (0666
// less the mask; whatever stands at that name first goes as itself: a
// leftover, a link, a FIFO, a folder with what it holds), flushes it to the
// storage device, closes it and renames it over the target. The temporary
// file is never opened through a link, nor one another name shares. On
// failure the old target is unchanged and the temporary file may remain
// (the next write replaces it). The folder itself is not flushed. Errors:
// Io naming the path: "{folder}: {system text}" when a parent folder cannot
// be made or opened, "{target}.tmp: {system text}" when the temporary file
// cannot be cleared or written (a full drive), and rename_with_context's.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The engine's record files.
enum class StateFile {
  kInstalled,       // .brackenhue/installed.json
  kManifest,        // .brackenhue/manifest.json.gz
  kJournal,         // .brackenhue/journal.json
  kStagedManifest,  // .brackenhue/staging/manifest.json.gz
  kRepair,          // .brackenhue/repair.json: the launcher's note of a repair not finished
};

std::filesystem::path state_file_path(const std::filesystem::path& root, StateFile file);

// A state file's whole content, or nothing when it (or .brackenhue, or
// staging) does not exist. Opened without following a link below the root
// and without blocking. Errors: Malformed "{path} is a link, not a file:
// remove it, then try again" (a folder, a FIFO, a socket, a device, ...;
// "not a folder" for .brackenhue or staging), at once; Malformed "{path}
// holds more than {max_bytes} bytes" before any of it is read; Io "{path}:
// {system text}".
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& root,
                                                   StateFile file, uint64_t max_bytes = UINT64_MAX);

// Whether anything stands at a state file's name (a link not followed).
// Errors: Io "{path}: {system text}".
Result<bool> state_file_present(const std::filesystem::path& root, StateFile file);

// write_atomic of a state file, within .brackenhue (and staging) opened as
// read_state_file opens them: made when missing, never through a link.
// Errors: read_state_file's wrong-type text for a folder on the way or at
// its name, and write_atomic's.
Status write_state_file(const std::filesystem::path& root, StateFile file, std::string_view bytes);

// Removes a state file, within .brackenhue (and staging) opened as
// read_state_file opens them; nothing there is success and changes nothing
// (a read-only drive included). Errors: read_state_file's wrong-type text
// for a folder at its name or on the way; Io "{path}: {system text}".
Status remove_state_file(const std::filesystem::path& root, StateFile file);

// Whether a rename can put a state file in place: a folder at its name
// cannot be replaced (a file, a link or a FIFO is, as itself). Errors:
// read_state_file's wrong-type text.
Status check_state_file_replaceable(const std::filesystem::path& root, StateFile file);

// An Io error of an operation on `path`, reworded "{path}: {its text}" and
// keeping its error number; errors of other kinds pass unchanged.
UpdateError io_error_at(const std::filesystem::path& path, UpdateError error);

// `result` with an Io error put at `path` as io_error_at does.
template <typename T>
Result<T> at_path(const std::filesystem::path& path, Result<T> result) {
  if (result.ok()) return result;
  return unexpected(io_error_at(path, std::move(result).error()));
}

// rename(2), replacing an existing target. Failure: Io "{from} -> {to}:
// {system text}" with the system's error number.
Status rename_with_context(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is not there (ENOENT) counts as removed. Other
// failures: Io "{path}: {system text}" with the system's error number.
Status remove_file_if_present(const std::filesystem::path& path);

// Sets the permission bits to exactly 0755 (exec) or 0644. A link there is
// left as it is: what it points to may lie outside the install folder (a
// file the player replaced by a link to a copy elsewhere), and its mode is
// not the launcher's to change. A path whose metadata cannot be read is
// left alone too: success.
Status set_exec_mode(const std::filesystem::path& path, bool exec);

// Removes the game file `file` (the install folder `root` joined with a
// manifest path) as the uninstall and an update's deletes do, then its
// parent folder and each further ancestor while they are empty, stopping
// silently at the first that cannot be removed or at `root`. The folders on
// its way are opened from `root` down without following a link: a file
// reached only through a link (a game folder the player replaced by a link
// to one elsewhere), or with a file in the way, is not the install's to
// remove and stays; the first such link is put in `*kept_behind` (may be
// null) unless one is there already; and only folders inside `root` are
// ever removed. A file that is not there counts as removed (its folders are
// still pruned, so that a replay finishes a prune that was cut short, a
// folder already gone included); a path not strictly inside `root` (by its
// names; a ".." below the root counts as outside) is left alone. Failures:
// Io "{path}: {system text}" with the system's error number, for the file
// or a folder on its way; nothing is pruned then.
Status remove_installed_file(const std::filesystem::path& root, const std::filesystem::path& file,
                             std::optional<std::filesystem::path>* kept_behind = nullptr);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_STATE_FOLDER_H_
