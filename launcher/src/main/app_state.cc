/*
 * Keeps the settings and the running job in memory and the settings file in step with them. Both
 * ways of saving end in save_locked, which writes the file and then replaces the record that
 * readers copy. Jobs have a lock of their own, so starting or ending one does not wait for a file
 * write.
 */
#include "launcher/src/main/app_state.h"

#include <array>
#include <utility>

namespace launcher {

namespace {

// Both lookups read this table, so names and kinds stay inverse. The count must match the rows: a
// spare slot would be zero-filled, and the empty name would then parse as an update.
constexpr std::array<std::pair<std::string_view, JobKind>, 4> kJobs = {{
    {"update", JobKind::kUpdate},
    {"verify", JobKind::kVerify},
    {"repair", JobKind::kRepair},
    {"uninstall", JobKind::kUninstall},
}};

}  // namespace

std::string_view job_name(JobKind job) {
  for (const auto& [name, kind] : kJobs) {
    if (kind == job) return name;
  }
  return "update";  // not a declared value: unreachable for a valid enum
}

std::optional<JobKind> parse_job_kind(std::string_view name) {
  for (const auto& [n, kind] : kJobs) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::filesystem::path settings_path_in(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kSettingsFileName);
}

AppState::AppState(std::filesystem::path settings_path, std::string launcher_version,
                   Settings settings, quarvelle::TrustedKeys trusted_keys)
    : settings_path_(std::move(settings_path)),
      launcher_version_(std::move(launcher_version)),
      trusted_keys_(std::move(trusted_keys)),
      cancel_flag_(std::make_shared<quarvelle::CancelFlag>(false)),
      playing_(std::make_shared<std::atomic<bool>>(false)),
      settings_(std::move(settings)) {}

Settings AppState::current_settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

SaveResult AppState::save_locked(const Settings& settings) {
  // The file first, without the settings lock: readers keep the old record
  // until the new one is on disk.
  SaveResult written = write_settings_file(settings_path_, settings);
  if (!written.ok()) return written;
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = settings;
  return {};
}

SaveResult AppState::save_settings(const Settings& settings) {
  std::lock_guard<std::mutex> save(save_mutex_);
  return save_locked(settings);
}

quarvelle::Expected<bool, std::string> AppState::update_settings(
    const std::function<bool(Settings&)>& change) {
  std::lock_guard<std::mutex> save(save_mutex_);
  // Copied under the saver lock, so no other save can slip in before this one is written. That
  // lock is not recursive, which is why `change` must not save by itself.
  Settings copy = current_settings();
  if (!change(copy)) return false;
  SaveResult saved = save_locked(copy);
  if (!saved.ok()) return quarvelle::unexpected(std::move(saved).error());
  return true;
}

// The qualified name is needed because the member hides the free function of the same name.
std::string AppState::store_url() const { return launcher::store_url(current_settings()); }

std::optional<JobKind> AppState::running_job() const {
  std::lock_guard<std::mutex> lock(running_job_mutex_);
  return running_job_;
}

JobsSeen AppState::jobs() const {
  std::lock_guard<std::mutex> lock(running_job_mutex_);
  return JobsSeen{running_job_, jobs_started_};
}

std::optional<JobKind> AppState::try_start_job(JobKind job) {
  std::lock_guard<std::mutex> lock(running_job_mutex_);
  // Check and set share one hold of the lock; otherwise two threads could both find no job and
  // both start.
  if (running_job_) return running_job_;
  running_job_ = job;
  ++jobs_started_;
  return std::nullopt;
}

void AppState::clear_running_job() {
  std::lock_guard<std::mutex> lock(running_job_mutex_);
  running_job_.reset();
}

}  // namespace launcher
