// The launcher's one shared state: built once by the setup step, then
// reached by every command, job thread and watcher until the process ends.
//
// Locks, each held only briefly and never across network work or a job's
// work:
// - `settings_mutex_` guards `settings_`: held only to copy the record or
//   to replace it after the file was written.
// - `running_job_mutex_` guards `running_job_` and `jobs_started_`: held
//   for a check, a check-and-set, a clear, or the caller's short look in
//   with_running_job (the status command's local figures).
// - `save_mutex_` orders the savers: held by save_settings and
//   update_settings from their copy through the file write to the
//   replacement, so that two saves never interleave and no change is lost.
//   It is taken before `settings_mutex_`, never the other way round.
// The running-job lock is never held together with either settings lock:
// callers must not save settings from inside with_running_job.
// The cancel and playing flags are atomics without ordering constraints.
//
// Thread: every member function may be called from any thread.
#ifndef LAUNCHER_MAIN_APP_STATE_H_
#define LAUNCHER_MAIN_APP_STATE_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/main/settings.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/keys/trusted_keys.h"

namespace launcher {

// The four jobs; a running job is always one of them.
enum class JobKind { kUpdate, kVerify, kRepair, kUninstall };

// "update", "verify", "repair", "uninstall": fixed texts that live as long
// as the program.
std::string_view job_name(JobKind job);

// The job with exactly this name (case-sensitive), or none.
std::optional<JobKind> parse_job_kind(std::string_view name);

// configuration folder / "settings.json".
std::filesystem::path settings_path_in(const std::filesystem::path& config_dir);

using SaveResult = quarvelle::Expected<void, std::string>;

// The running job and how many jobs have started since the launcher
// started, as one look: a job started since an update check began may
// have changed the install that check read, so the count is part of what
// the check's answer depends on.
struct JobsSeen {
  std::optional<JobKind> running;
  uint64_t started = 0;

  friend bool operator==(const JobsSeen&, const JobsSeen&) = default;
};

class AppState {
 public:
  // Both flags start false and no job runs.
  AppState(std::filesystem::path settings_path, std::string launcher_version, Settings settings,
           quarvelle::TrustedKeys trusted_keys);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed after construction; read without a lock.
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::string& launcher_version() const { return launcher_version_; }
  const quarvelle::TrustedKeys& trusted_keys() const { return trusted_keys_; }

  // Shared handles, so that a thread that outlives its command keeps its
  // own reference. cancel_flag: set by stop_job, cleared by start_job, read
  // by the engine. playing: set while the game runs.
  const std::shared_ptr<quarvelle::CancelFlag>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<std::atomic<bool>>& playing() const { return playing_; }

  // A copy of the settings in memory.
  Settings current_settings() const;

  // Writes `settings` whole to the settings file and then makes it the
  // settings in memory. Error: the I/O error's text; the file and the
  // memory are then as they were. A caller that changes some fields of the
  // current settings should use update_settings instead, which cannot lose
  // a change saved meanwhile by another thread.
  SaveResult save_settings(const Settings& settings);

  // Copies the current settings, lets `change` edit the copy and, when it
  // answers true, saves the copy as save_settings does; all of it while no
  // other save runs. Answers whether a save was made, or the save's error
  // text. `change` must not call back into this object's settings
  // functions.
  quarvelle::Expected<bool, std::string> update_settings(
      const std::function<bool(Settings&)>& change);

  // The build store's base address in effect (see store_url in settings.h).
  std::string store_url() const;

  // The running job, if any.
  std::optional<JobKind> running_job() const;

  // The running job and the count of jobs started, read together.
  JobsSeen jobs() const;

  // Records `job` when no job runs, counts it as started and answers none;
  // otherwise records nothing and answers the job that runs.
  std::optional<JobKind> try_start_job(JobKind job);

  // No job runs any more.
  void clear_running_job();

  // Calls `f` with the running job while the running-job lock is held, so
  // that no job starts or ends meanwhile. `f` must be short and must not
  // touch the settings or the network.
  template <typename F>
  auto with_running_job(F&& f) const {
    std::lock_guard<std::mutex> lock(running_job_mutex_);
    return std::forward<F>(f)(running_job_);
  }

 private:
  // Writes and replaces; `save_mutex_` must be held.
  SaveResult save_locked(const Settings& settings);

  const std::filesystem::path settings_path_;
  const std::string launcher_version_;
  const quarvelle::TrustedKeys trusted_keys_;
  const std::shared_ptr<quarvelle::CancelFlag> cancel_flag_;
  const std::shared_ptr<std::atomic<bool>> playing_;

  std::mutex save_mutex_;  // orders savers; see above
  mutable std::mutex settings_mutex_;
  Settings settings_;  // guarded by settings_mutex_
  mutable std::mutex running_job_mutex_;
  std::optional<JobKind> running_job_;  // guarded by running_job_mutex_
  uint64_t jobs_started_ = 0;           // guarded by running_job_mutex_
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_APP_STATE_H_
