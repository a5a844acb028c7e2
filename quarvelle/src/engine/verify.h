// Verify: every file of the installed build checked against the install
// record's manifest. Read-only: it neither repairs nor deletes anything
// (apart from finishing an interrupted commit first).
//
// Thread: the caller's thread; progress is reported on it.
#ifndef QUARVELLE_ENGINE_VERIFY_H_
#define QUARVELLE_ENGINE_VERIFY_H_

#include <filesystem>
#include <string>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/progress.h"

namespace quarvelle {

// The relative paths, in manifest order, of files that are missing, not
// regular files, of the wrong length or of the wrong digest. Modes and
// files the manifest does not list are not looked at. Errors: Refused
// "nothing is installed here", Cancelled (checked before each file),
// Malformed for a path that breaks the rules, Io for a file that cannot be
// read, and those of recover_journal and read_installed. Holds the
// folder's lock throughout, so that no commit changes the files under it,
// waiting for it as `wait` says, or until `cancel` is set (folder_lock.h:
// Refused "another program is updating this folder").
Result<std::vector<std::string>> verify_install(const std::filesystem::path& root,
                                                const ProgressFn& progress,
                                                const CancelFlag& cancel, FolderLockWait wait = {});

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_VERIFY_H_
