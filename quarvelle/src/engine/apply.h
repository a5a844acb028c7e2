// Installing a build into an install folder: a first install, an update to
// the build a channel check offered, or a repair of the installed build.
// The commit writes a journal before it touches the install; once the
// journal is on disk the new build is certain to be finished, by this call
// or by the next recover_journal.
//
// Thread: runs on the caller's thread; only the download adds threads, and
// they have ended before the assembly starts. The caller keeps to one
// operation per install folder at a time.
#ifndef QUARVELLE_ENGINE_APPLY_H_
#define QUARVELLE_ENGINE_APPLY_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/free_space.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

struct ApplyOptions {
  std::string launcher_version;  // written into the install record
  uint64_t workers = 8;          // download threads; 0 counts as 1
};

// The build to install; everything is borrowed for the call.
struct UpdateTarget {
  const std::string& channel;
  const Manifest& manifest;
  const std::string& manifest_bytes;  // the gzip manifest as stored
  uint64_t seq = 0;
};

// What the apply step asks of the system; tests replace them.
struct ApplyHooks {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  FreeSpaceFn free_space = [](const std::filesystem::path& p) { return quarvelle::free_space(p); };
  std::function<bool(const std::filesystem::path&)> game_running;  // empty: is_game_running
};

// Refuses while the game runs, replays a pending journal, checks the free
// space against plan.need_bytes, downloads, assembles and commits. Errors:
// Refused, NoSpace, Cancelled, Removed, and those of the steps.
Status apply_update(const std::filesystem::path& root, const Store& store,
                    const UpdateTarget& target, const Plan& plan, const ApplyOptions& options,
                    const ProgressFn& progress, const CancelFlag& cancel,
                    const ApplyHooks& hooks = {});

// The commit alone: the still-present test, the records, the journal, and
// its application. Errors: Removed, Io, and those of the file operations.
Status commit_update(const std::filesystem::path& root, const UpdateTarget& target,
                     const Plan& plan, const ApplyOptions& options,
                     const ApplyHooks& hooks = {});

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated; a time before
// 1970 is written as the epoch.
std::string format_install_time(std::chrono::system_clock::time_point t);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_APPLY_H_
