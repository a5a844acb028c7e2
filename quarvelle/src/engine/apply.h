// Installing a build into an install folder: a first install, an update to
// the build a channel check offered, or a repair of the installed build.
// The commit writes a journal before it touches the install; once the
// journal is on disk the new build is certain to be finished, by this call
// or by the next recover_journal.
//
// Thread: runs on the caller's thread; the download and the assembly add
// worker threads (options.workers each), and each step's have ended before
// the next step starts. apply_update holds the install folder's lock
// (folder_lock.h) throughout; commit_update relies on its caller holding it.
#ifndef QUARVELLE_ENGINE_APPLY_H_
#define QUARVELLE_ENGINE_APPLY_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/free_space.h"
#include "quarvelle/src/engine/game_running.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

struct ApplyOptions {
  std::string launcher_version;  // written into the install record
  uint64_t workers = 8;          // download and assembly threads; 0 counts as 1
};

// The build to install; everything is borrowed for the call.
struct UpdateTarget {
  const std::string& channel;
  const Manifest& manifest;
  const std::string& manifest_bytes;  // the gzip manifest as stored
  uint64_t seq = 0;
};

// What the apply step asks of the system; tests replace them. Each must be
// set (the defaults are the real ones).
struct ApplyHooks {
  // The time written into the install record.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The space available to the install folder.
  FreeSpaceFn free_space = [](const std::filesystem::path& p) { return quarvelle::free_space(p); };
  // Whether a program runs from inside the install folder.
  std::function<bool(const std::filesystem::path&)> game_running =
      [](const std::filesystem::path& p) { return is_game_running(p); };
  // How long to wait for the folder when someone else holds it; the apply's
  // cancel flag also ends the wait.
  FolderLockWait lock_wait;
};

// Installs `target` into `root` as `plan` (made for this target and folder)
// says. First `root` is made (when missing) and its lock taken
// (lock_install_folder_to_write, waiting as hooks.lock_wait says; made
// again when the program waited for removed it meanwhile), held throughout
// (folder_lock.h; Refused "another program is updating this folder").
// Then: refuses while the game runs ("brackenhue is running: close the game
// first"), replays a pending journal, reads the install as it is now
// (read_installed) and judges the target against it: an older seq on the
// same channel is refused (check_not_older), and a plan made for another
// install (Plan::basis; made before the folder could be held, or planned by
// hand) is made again for this one, with every file the old plan staged
// forced. Then makes staging/chunks and staging/files with what stands in
// their way removed (make_staging), removes what an earlier run left in
// staging/files that does not fit the plan (clear_staging_conflicts),
// checks the free space against the plan's need_bytes (equal is enough;
// NoSpace otherwise), downloads, measures the free space again, assembles
// (on as many workers as the space beyond the plan's peak has room for,
// down to one: assemble_files), looks at the cancel flag a last time,
// reports Progress{Committing, 0, staged files, 0, staged files, ""} once
// and commits. The cancel flag is read by the download and the assembly
// and once more before the commit, never during it.
//
// `progress` (may be empty) is called from this thread and from the
// download and assembly workers. Errors: Refused, NoSpace, Cancelled,
// Removed, Untrusted (check_not_older), and those of the steps; after a
// failure the staging folder keeps what was done for the next run.
Status apply_update(const std::filesystem::path& root, const Store& store,
                    const UpdateTarget& target, const Plan& plan, const ApplyOptions& options,
                    const ProgressFn& progress, const CancelFlag& cancel,
                    const ApplyHooks& hooks = {});

// The commit alone. First the still-present test: every staged file must
// still be a regular file of its manifest size, else Removed with those
// paths and nothing written. Then the test that the journal can be carried
// out (check_journal_fits): a folder where the new build puts a file or
// removes one, a file where it needs a folder, or a target folder on another
// drive than the staging folder gives Refused naming it, nothing written; a
// folder where installed.json or manifest.json.gz goes gives
// check_state_file_replaceable's Malformed, nothing written. Then the
// install record (installedAt from hooks.now), the staged manifest, the
// journal (the commit point: from then on the new build is finished by this
// call or the next recover_journal) and apply_journal. Moves whose staged
// file vanished and whose target does not hold the new file give Removed
// after the commit has otherwise finished. Errors: Removed, Refused, Io, and
// those of safe_join, write_atomic and apply_journal.
Status commit_update(const std::filesystem::path& root, const UpdateTarget& target,
                     const Plan& plan, const ApplyOptions& options, const ApplyHooks& hooks = {});

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated; a time before
// 1970 is written as the epoch.
std::string format_install_time(std::chrono::system_clock::time_point t);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_APPLY_H_
