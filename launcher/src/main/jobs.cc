#include "launcher/src/main/jobs.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "launcher/src/main/repair_mark.h"
#include "launcher/src/main/user_agent.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/paths/paths.h"

namespace launcher {

namespace fs = std::filesystem;
using quarvelle::ErrorKind;
using quarvelle::Result;
using quarvelle::UpdateError;

namespace {

constexpr std::string_view kGameRunning = "brackenhue is running: close the game first";
constexpr std::string_view kRemovedText =
    "Removed the game. Saved settings, career and course packs were kept";

quarvelle::ApplyOptions apply_options(const AppState& state) {
  return quarvelle::ApplyOptions{state.launcher_version(), kJobDownloadWorkers};
}

// Pause and Stop also end a store request under way and a wait between its
// attempts.
Result<std::unique_ptr<quarvelle::Store>> open_job_store(const AppState& state) {
  quarvelle::HttpStoreOptions options;
  options.cancel = state.cancel_flag().get();
  return quarvelle::open_store(state.store_url(), user_agent(state.launcher_version()), options);
}

Result<JobOutcome> run_update(const AppState& state, const Settings& settings,
                              const quarvelle::ProgressFn& progress, const JobHooks& hooks) {
  const fs::path root = settings.install_dir;
  QV_ASSIGN_OR_RETURN(auto store, open_job_store(state));
  // The channel stays as the settings say: only the update check moves a
  // player off a channel.
  QV_ASSIGN_OR_RETURN(auto check,
                      quarvelle::check_channel(*store, state.trusted_keys(), settings.channel,
                                               state.launcher_version(), root));
  if (check.up_to_date) return JobOutcome{check.pointer.build_id + " is up to date", {}};
  const quarvelle::UpdateTarget target{check.pointer.channel, check.manifest, check.manifest_bytes,
                                       check.pointer.seq};
  QV_TRY(quarvelle::apply_update(root, *store, target, check.plan, apply_options(state), progress,
                                 *state.cancel_flag(), hooks.apply));
  return JobOutcome{"Installed build " + check.pointer.build_id, {}};
}

Result<JobOutcome> run_verify(const AppState& state, const Settings& settings,
                              const quarvelle::ProgressFn& progress) {
  QV_ASSIGN_OR_RETURN(
      auto bad, quarvelle::verify_install(settings.install_dir, progress, *state.cancel_flag()));
  if (bad.empty()) {
    // The build is whole: no repair is left to finish.
    QV_TRY(clear_repair_unfinished(settings.install_dir));
    return JobOutcome{"Every file matches the installed build", {}};
  }
  std::string message = files_count_text(bad.size()) +
                        (bad.size() == 1 ? " does not match: Repair downloads it again"
                                         : " do not match: Repair downloads them again");
  return JobOutcome{std::move(message), std::move(bad)};
}

Result<JobOutcome> run_repair(const AppState& state, const Settings& settings,
                              const quarvelle::ProgressFn& progress, const JobHooks& hooks) {
  const fs::path root = settings.install_dir;
  // A commit cut short is finished first, so that the build read here is
  // the one verify checks and the plan restores.
  QV_TRY(quarvelle::recover_journal(root));
  QV_ASSIGN_OR_RETURN(auto installed, quarvelle::read_installed(root));
  if (!installed) return quarvelle::unexpected(UpdateError::refused("nothing is installed"));
  const auto& [record, manifest] = *installed;

  QV_ASSIGN_OR_RETURN(auto bad, quarvelle::verify_install(root, progress, *state.cancel_flag()));
  const std::unordered_set<std::string> force(bad.begin(), bad.end());
  QV_ASSIGN_OR_RETURN(auto plan, quarvelle::plan_update(root, installed, manifest.files, force));
  if (plan.stage.empty() && plan.chmod.empty() && plan.deletes.empty()) {
    QV_TRY(clear_repair_unfinished(root));
    return JobOutcome{"Nothing to repair", {}};
  }
  // Known from here on until a repair finishes, also after a restart: a
  // pause, a failure or closing the launcher leaves the damage in place.
  QV_TRY(mark_repair_unfinished(root, record));

  // Only the chunks come from the store: the build restored is the one
  // installed, so no channel pointer is read.
  QV_ASSIGN_OR_RETURN(auto store, open_job_store(state));
  QV_ASSIGN_OR_RETURN(auto manifest_bytes, quarvelle::read_installed_manifest_bytes(root));
  const quarvelle::UpdateTarget target{record.channel, manifest, manifest_bytes, record.seq};
  QV_TRY(quarvelle::apply_update(root, *store, target, plan, apply_options(state), progress,
                                 *state.cancel_flag(), hooks.apply));
  QV_TRY(clear_repair_unfinished(root));
  return JobOutcome{"Repaired " + files_count_text(plan.stage.size()), {}};
}

// Never looks at the cancel flag: a half-removed install is worse than a
// finished one. `hold` is what the job's lock of the folder answered.
Result<JobOutcome> run_uninstall(const Settings& settings, quarvelle::FolderHold hold,
                                 JobProgressEmitter& emitter, const JobHooks& hooks) {
  const fs::path root = settings.install_dir;
  if (hooks.apply.game_running(root)) {
    return quarvelle::unexpected(UpdateError::refused(std::string(kGameRunning)));
  }
  // It removes only what the job holds: where there was no folder to hold,
  // there is nothing to remove, even if another program makes one
  // meanwhile.
  if (hold == quarvelle::FolderHold::kNoFolder) return JobOutcome{std::string(kRemovedText), {}};

  bool damaged = false;
  std::optional<quarvelle::Manifest> manifest;
  auto recovered = quarvelle::recover_journal(root);
  if (!recovered.ok()) {
    if (recovered.error().kind() != ErrorKind::kMalformed) {
      return quarvelle::unexpected(std::move(recovered).error());
    }
    damaged = true;
  } else {
    auto installed = quarvelle::read_installed(root);
    if (!installed.ok()) {
      damaged = true;
    } else if (installed.value()) {
      manifest = std::move(installed.value()->second);
    }
  }

  // The first link of the player's that game files lie behind: they are
  // not inside the install folder, so they stay.
  std::optional<fs::path> kept_behind;
  if (manifest) {
    const uint64_t count = manifest->files.size();
    uint64_t n = 0;
    for (const auto& file : manifest->files) {
      QV_ASSIGN_OR_RETURN(fs::path full, quarvelle::safe_join(root, file.path));
      QV_TRY(quarvelle::remove_installed_file(root, full, &kept_behind));
      ++n;
      emitter.emit(quarvelle::Progress{quarvelle::Phase::kRemoving, n, count, n, count, file.path});
    }
  }

  // The one tree remover: nothing through a link, nothing on another mount
  // (what stays is named).
  QV_ASSIGN_OR_RETURN(quarvelle::UniqueFd folder_fd,
                      quarvelle::at_path(root, quarvelle::open_dir(root)));
  const quarvelle::TreeLeft left =
      quarvelle::remove_tree_at(folder_fd, std::string(quarvelle::kStateDirName));
  if (left.count > 0) {
    return quarvelle::unexpected(UpdateError::io_with_text(
        left.error, quarvelle::shown_path(root / left.first) + ": " + left.why));
  }
  // rmdir removes only an empty folder; whatever stops it is fine here.
  (void)::rmdir(root.c_str());

  if (damaged) {
    return JobOutcome{
        "The install record was damaged, so only the launcher's records were "
        "removed. Delete the game files in " +
            quarvelle::shown_path(root) + " by hand",
        {}};
  }
  if (kept_behind) {
    return JobOutcome{std::string(kRemovedText) + ". Game files behind the link " +
                          quarvelle::shown_path(*kept_behind) +
                          " lie outside the install folder and were left there",
                      {}};
  }
  return JobOutcome{std::string(kRemovedText), {}};
}

Result<JobOutcome> run_work(const AppState& state, JobKind job, const Settings& settings,
                            quarvelle::FolderHold hold, JobProgressEmitter& emitter,
                            const JobHooks& hooks) {
  const quarvelle::ProgressFn progress = [&emitter](quarvelle::Progress report) {
    emitter.emit(report);
  };
  switch (job) {
    case JobKind::kUpdate:
      return run_update(state, settings, progress, hooks);
    case JobKind::kVerify:
      return run_verify(state, settings, progress);
    case JobKind::kRepair:
      return run_repair(state, settings, progress, hooks);
    case JobKind::kUninstall:
      return run_uninstall(settings, hold, emitter, hooks);
  }
  return quarvelle::unexpected(UpdateError::refused("unknown job"));
}

}  // namespace

JobDone job_done_from(std::string_view job, const Result<JobOutcome>& outcome) {
  JobDone done;
  done.job = std::string(job);
  if (outcome.ok()) {
    done.ok = outcome.value().bad.empty();
    done.message = outcome.value().message;
    done.bad = outcome.value().bad;
  } else if (outcome.error().kind() == ErrorKind::kCancelled) {
    done.cancelled = true;
    done.message = std::string(kJobPausedMessage);
  } else {
    done.message = outcome.error().text();
  }
  return done;
}

void run_job(AppState& state, JobKind job, EventSender& events, const JobHooks& hooks) {
  const std::string_view name = job_name(job);
  JobDone done;
  try {
    const Settings settings = state.current_settings();
    // A job that stops waits no longer for a folder another program holds;
    // the uninstall never looks at the cancel flag.
    quarvelle::FolderLockWait wait = hooks.apply.lock_wait;
    if (job != JobKind::kUninstall) wait.cancel = state.cancel_flag().get();
    // Held for the whole job. Where no folder is yet (a first install), the
    // update's apply makes it, holds it and plans again if another program
    // installed there meanwhile; verify and repair find nothing installed,
    // and the uninstall removes nothing.
    auto folder = quarvelle::lock_install_folder(settings.install_dir, wait);
    if (!folder.ok()) {
      done = job_done_from(name, quarvelle::unexpected(std::move(folder).error()));
    } else {
      JobProgressEmitter emitter(events, std::string(name), hooks.now);
      done = job_done_from(name, run_work(state, job, settings, folder->hold(), emitter, hooks));
    }
  } catch (const std::exception& e) {
    // Out of memory or a thread the download could not start: the job
    // still ends, so that the next one can start.
    done = JobDone{std::string(name), false, false, e.what(), {}};
  }
  state.clear_running_job();
  emit_job_done(events, done);
}

quarvelle::Expected<void, std::string> start_job_thread(std::shared_ptr<AppState> state,
                                                        JobKind job,
                                                        std::shared_ptr<EventSender> events,
                                                        std::function<void()> accepted) {
  try {
    std::thread([state, job, events, accepted] {
      if (accepted) accepted();
      run_job(*state, job, *events);
    }).detach();
  } catch (const std::system_error& e) {
    return quarvelle::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace launcher
