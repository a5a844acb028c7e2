#include "quarvelle/src/engine/apply.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "quarvelle/src/engine/assembly.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/download.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/game_running.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/staging_cleanup.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days
// algorithm, valid for every non-negative day count we can meet).
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const int64_t era = days / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The free space beyond what the plan still counts on once the download is
// done: its need less the chunks the download put on the drive, as the
// plan's peak starts with them. How many workers may assemble at once
// depends on it; a failed measure leaves no room to spare.
uint64_t spare_for_assembly(const std::filesystem::path& root, const Plan& plan,
                            const ApplyHooks& hooks) {
  Result<uint64_t> free = hooks.free_space(root);
  if (!free.ok()) return 0;
  uint64_t downloaded = 0;
  for (const Chunk& c : plan.download) downloaded += c.size;
  const uint64_t still = plan.need_bytes > downloaded ? plan.need_bytes - downloaded : 0;
  return *free > still ? *free - still : 0;
}

}  // namespace

std::string format_install_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  const int64_t days = ms / 86400000;
  const int64_t rest = ms % 86400000;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return buf;
}

Status commit_update(const std::filesystem::path& root, const UpdateTarget& target,
                     const Plan& plan, const ApplyOptions& options, const ApplyHooks& hooks) {
  const std::vector<FileEntry>& files = target.manifest.files;
  const std::filesystem::path build_dir = staging_files_dir(root);

  // Another program may have taken a staged file since the assembly; before
  // the journal exists nothing is lost, so stop and let the next run rebuild.
  std::vector<std::string> gone;
  for (size_t i : plan.stage) {
    QV_ASSIGN_OR_RETURN(auto p, safe_join(build_dir, files[i].path));
    FileLen fl = is_file_with_len(p);
    if (!fl.is_file || fl.len != files[i].size) gone.push_back(files[i].path);
  }
  if (!gone.empty()) return UpdateError::removed(std::move(gone));

  Installed installed;
  installed.schema = std::string(kInstalledSchema);
  installed.channel = target.channel;
  installed.platform = target.manifest.platform;
  installed.build_id = target.manifest.build_id;
  installed.seq = target.seq;
  installed.manifest_sha256 = sha256_hex(target.manifest_bytes);
  installed.installed_at = format_install_time(hooks.now());
  installed.launcher_version = options.launcher_version;

  Journal journal;
  journal.schema = std::string(kJournalSchema);
  journal.build_id = target.manifest.build_id;
  journal.state = std::string(kJournalDeleting);
  for (size_t i : plan.stage) journal.moves.push_back(files[i].path);
  journal.deletes = plan.deletes;
  for (size_t i : plan.chmod) journal.chmod.emplace_back(files[i].path, files[i].exec);
  journal.installed = std::move(installed);

  // Past the commit point a delete or a move that cannot be done (a
  // folder where a file goes or goes away, a file where a folder goes, a
  // folder on another drive) would stop every replay half-way: refuse now
  // instead, with nothing changed.
  QV_TRY(check_journal_fits(root, journal));
  // So would a folder where a record goes.
  QV_TRY(check_state_file_replaceable(root, StateFile::kManifest));
  QV_TRY(check_state_file_replaceable(root, StateFile::kInstalled));

  QV_TRY(write_state_file(root, StateFile::kStagedManifest, target.manifest_bytes));
  // The commit point: from here on the next recover_journal finishes it.
  QV_TRY(write_state_file(root, StateFile::kJournal, write_journal_json(journal)));

  QV_ASSIGN_OR_RETURN(std::vector<std::string> missing, apply_journal(root, journal));
  if (!missing.empty()) return UpdateError::removed(std::move(missing));
  return {};
}

Status apply_update(const std::filesystem::path& root, const Store& store,
                    const UpdateTarget& target, const Plan& planned, const ApplyOptions& options,
                    const ProgressFn& progress, const CancelFlag& cancel, const ApplyHooks& hooks) {
  // The folder is made first, so that even a first install holds it; made
  // again when the program this one waited for removed it meanwhile (an
  // uninstall), since nothing can be locked where no folder is.
  FolderLockWait wait = hooks.lock_wait;
  if (!wait.cancel) wait.cancel = &cancel;
  QV_ASSIGN_OR_RETURN(FolderLock lock, lock_install_folder_to_write(root, wait));
  switch (lock.hold()) {
    case FolderHold::kHeld:
    case FolderHold::kUnsupported:  // nobody can hold it: go on as the only one
      break;
    case FolderHold::kNoFolder:
    case FolderHold::kNotNeeded:  // neither is answered to a writer
      return io_error_at(root, UpdateError::io(ENOENT));
  }
  if (hooks.game_running(root)) {
    return UpdateError::refused("brackenhue is running: close the game first");
  }

  QV_TRY(recover_journal(root));
  // The plan and the rollback rule judge what is installed now, as the
  // commit will find it: the plan may have been made before this program
  // held the folder (a first install, or a folder an uninstall removed
  // while it waited), and another program may have installed meanwhile.
  QV_ASSIGN_OR_RETURN(std::optional<InstalledBuild> installed, read_installed(root));
  QV_TRY(check_not_older(installed ? std::optional<Installed>(installed->first) : std::nullopt,
                         target.channel, target.seq));
  Plan replanned;
  const Plan& plan = planned.basis == plan_basis(installed) ? planned : replanned;
  if (&plan == &replanned) {
    // What the old plan staged is staged again (a repair's bad files among
    // them): more than needed at worst, never less.
    std::unordered_set<std::string> force;
    for (size_t i : planned.stage) {
      if (i < target.manifest.files.size()) force.insert(target.manifest.files[i].path);
    }
    QV_ASSIGN_OR_RETURN(replanned, plan_update(root, installed, target.manifest.files, force));
  }
  // Staging is the engine's own: what an earlier run or anyone else left
  // there of the wrong type would block every update.
  QV_TRY(make_staging(root));
  // An interrupted update of another build may have left files and folders
  // where this plan's layout differs from its own.
  QV_TRY(clear_staging_conflicts(root, target.manifest.files, plan));

  QV_ASSIGN_OR_RETURN(uint64_t free, hooks.free_space(root));
  if (free < plan.need_bytes) return UpdateError::no_space(plan.need_bytes, free);

  QV_TRY(download_chunks(root, store, plan.download, options.workers, progress, cancel));
  QV_TRY(assemble_files(root, store, target.manifest.files, plan, options.workers,
                        spare_for_assembly(root, plan, hooks), progress, cancel));
  // The last point at which a pause stops the update: a commit that has
  // begun always finishes.
  if (is_cancelled(cancel)) return UpdateError::cancelled();

  const uint64_t staged = plan.stage.size();
  if (progress) progress(Progress{Phase::kCommitting, 0, staged, 0, staged, ""});
  return commit_update(root, target, plan, options, hooks);
}

}  // namespace quarvelle
