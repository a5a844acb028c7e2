// Clean-up of the staging folder before an update. First its shape:
// staging, staging/chunks and staging/files must be folders, and chunk
// files regular files; whatever else an interrupted run, another program or
// the player left there would block every update. Then staging/files:
// what an interrupted update
// left there is kept for resuming only where it fits the new plan: a staged
// file may sit where the plan builds a file, and a folder where the plan
// needs one to hold its files. Anything else (a file no staged file of the
// plan is built in, a folder where a file goes, a file where a folder goes,
// a link, an empty folder left over) would only take space or, worse, stand
// in the way of the assembly, so it is removed. Staging is the engine's own
// scratch space: nothing of the player's lives there.
//
// Thread: the caller's. It relies on its caller holding the install
// folder's lock (folder_lock.h), as apply_update does.
#ifndef QUARVELLE_ENGINE_STAGING_CLEANUP_H_
#define QUARVELLE_ENGINE_STAGING_CLEANUP_H_

#include <filesystem>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// Makes staging/chunks and staging/files (0777 less the mask), first
// removing what is in their way: a staging, chunks or files that is not a
// folder, anything else in staging (with no journal pending, as
// apply_update makes sure, nothing else there is of use: a staged manifest
// is written again by the commit), and anything in staging/chunks that is
// not a regular file. Links are removed, never followed. Errors: Io
// "{path}: {system text}" naming the entry that could not be listed,
// looked at, removed or made.
Status make_staging(const std::filesystem::path& root);

// Removes every entry of staging/files of `root` that does not fit the
// layout of files[i] for i in plan.stage (see above); links are removed,
// never followed. A missing staging/files is nothing to clean. Errors: Io
// "{path}: {system text}" naming the entry that could not be listed,
// looked at or removed.
Status clear_staging_conflicts(const std::filesystem::path& root,
                               const std::vector<FileEntry>& files, const Plan& plan);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_STAGING_CLEANUP_H_
