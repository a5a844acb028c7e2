// What the install folder says of a repair that did not finish: the record
// root/.brackenhue/repair.json, beside the install record.
//
// The repair job writes it once its verify found damaged files, before it
// changes anything, and removes it when the installed build is whole again
// (the repair finished or found nothing to repair, or a verify found every
// file whole). So a repair paused, failed, or cut short by closing the
// launcher is still known after a restart, and the page offers it again.
// The record names the build it restores (build id and the install
// record's manifest digest): one left from before another program replaced
// the build says nothing of the build installed now. An uninstall removes
// it with the rest of .brackenhue.
//
// The record is never parsed: it is compared byte for byte with the one
// this build would have, and anything else (another build's, a damaged or
// oversized file) reads as no unfinished repair.
//
// It is one of the state files (quarvelle::StateFile::kRepair), read,
// written and removed as they are: never through a link, never blocking.
//
// Errors: those of the state files, naming the path. Thread: mark and clear
// run in a job, which holds the install folder's lock; repair_unfinished
// reads without it (the record is replaced whole by a rename).
#ifndef LAUNCHER_MAIN_REPAIR_MARK_H_
#define LAUNCHER_MAIN_REPAIR_MARK_H_

#include <filesystem>
#include <string>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/records.h"

namespace launcher {

// The record's bytes for `installed`: {"buildId": ..., "manifestSha256": ...}.
std::string repair_mark_json(const quarvelle::Installed& installed);

// Writes the record for `installed` (whole, through a temporary file).
quarvelle::Status mark_repair_unfinished(const std::filesystem::path& root,
                                         const quarvelle::Installed& installed);

// Removes the record; none there is success, and nothing is written then
// (a verify of a read-only install stays possible).
quarvelle::Status clear_repair_unfinished(const std::filesystem::path& root);

// Whether root holds the record of an unfinished repair of `installed`.
// Never fails: a record that cannot be read counts as none.
bool repair_unfinished(const std::filesystem::path& root, const quarvelle::Installed& installed);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_REPAIR_MARK_H_
