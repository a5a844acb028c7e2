// The launcher's state folder inside an install folder (the root), and the
// small file operations every engine step uses to write records and move
// files: whole-file writes through a temporary file, renames and removals
// whose errors name the paths, mode changes and pruning of emptied folders.
//
// Layout, relative to the root:
//   .brackenhue/installed.json        the install record
//   .brackenhue/manifest.json.gz      the installed build's manifest (gzip)
//   .brackenhue/journal.json          the commit journal, while a commit runs
//   .brackenhue/staging/              the work area of an update
//   .brackenhue/staging/chunks/<id>   downloaded chunks, raw
//   .brackenhue/staging/files/<path>  assembled game files
//   .brackenhue/staging/manifest.json.gz  the new build's manifest
// Any of these files with ".tmp" appended is a write_atomic leftover.
//
// Errors: Io, keeping the system's error number.
// Thread: no state. The engine's operations hold the install folder's lock
// (folder_lock.h) while they use these.
#ifndef QUARVELLE_ENGINE_STATE_FOLDER_H_
#define QUARVELLE_ENGINE_STATE_FOLDER_H_

#include <filesystem>
#include <string_view>
#include <utility>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

inline constexpr std::string_view kStateDirName = ".brackenhue";
inline constexpr std::string_view kInstalledFileName = "installed.json";
inline constexpr std::string_view kManifestFileName = "manifest.json.gz";
inline constexpr std::string_view kJournalFileName = "journal.json";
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
// folders (0777 less the mask), writes target + ".tmp" (0666 less the mask,
// truncating a leftover), flushes it to the storage device, closes it and
// renames it over the target. On failure the old target is unchanged and the
// temporary file may remain (the next write truncates it). The folder itself
// is not flushed. Errors: Io naming the path: "{folder}: {system text}"
// when a parent folder cannot be made, "{target}.tmp: {system text}" when
// the temporary file cannot be written (a full drive, a folder in its
// place), and rename_with_context's.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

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

// Sets the permission bits to exactly 0755 (exec) or 0644, following links.
// A path whose metadata cannot be read is left alone: success.
Status set_exec_mode(const std::filesystem::path& path, bool exec);

// After `removed_file` was removed, removes its parent folder and then each
// further ancestor while they are empty, stopping silently at the first that
// cannot be removed, at `root` (compared component by component), or at a
// folder that does not lie inside `root`. A folder that is already gone does
// not stop the walk, so that a replay finishes a prune that was cut short.
// Never removes the root or anything outside it; never fails.
void prune_empty_dirs(const std::filesystem::path& root, const std::filesystem::path& removed_file);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_STATE_FOLDER_H_
