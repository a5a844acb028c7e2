#include "launcher/src/main/commands.h"

#include <utility>
#include <vector>

#include "quarvelle/src/engine/journal.h"

namespace launcher {

namespace {

using quarvelle::unexpected;

CommandResult refuse(std::string_view text) { return unexpected(std::string(text)); }

// The components of a path text, without empty and "." ones; whether it is
// absolute is kept as a leading "/" component.
std::vector<std::string_view> folder_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = end + 1;
  }
  return parts;
}

}  // namespace

std::string busy_text(JobKind job) { return "busy: " + std::string(job_name(job)); }

CommandResult stop_job(AppState& state) {
  state.cancel_flag()->store(true);
  return {};
}

CommandResult start_job(const std::shared_ptr<AppState>& state, std::string_view job,
                        const std::shared_ptr<EventSender>& events,
                        const JobThreadStarter& start_thread, std::function<void()> accepted) {
  std::optional<JobKind> kind = parse_job_kind(job);
  if (!kind) return unexpected("unknown job " + std::string(job));
  if (state->playing()->load() && *kind != JobKind::kVerify) return refuse(kCloseGameFirstText);
  if (std::optional<JobKind> running = state->running_job()) {
    return unexpected(busy_text(*running));
  }
  if (std::optional<JobKind> running = state->try_start_job(*kind)) {
    return unexpected(busy_text(*running));
  }
  state->cancel_flag()->store(false);
  CommandResult started = start_thread(state, *kind, events, std::move(accepted));
  if (!started.ok()) {
    // No thread will ever clear it.
    state->clear_running_job();
    return unexpected("could not start the " + std::string(job_name(*kind)) +
                      " job: " + started.error());
  }
  return {};
}

bool same_folder_text(std::string_view a, std::string_view b) {
  return a == b || folder_components(a) == folder_components(b);
}

CommandResult set_install_dir(AppState& state, std::string_view path) {
  if (state.running_job()) return refuse(kWaitForTaskText);
  if (path.empty() || path.front() != '/') return refuse(kPickFullPathText);
  Settings settings = state.current_settings();
  if (!same_folder_text(path, settings.install_dir)) {
    // At once, as the status reads it; another program's commit under way
    // is answered as such, not as damage.
    auto found =
        quarvelle::read_installed(settings.install_dir, quarvelle::FolderLockWait::at_once());
    if (!found.ok()) {
      if (found.error().kind() == quarvelle::ErrorKind::kRefused) {
        return unexpected(found.error().text());
      }
      return refuse(kDamagedRecordText);
    }
    if (found->has_value()) return refuse(kInstalledHereText);
  }
  // Only this field changes: a change saved meanwhile by another thread
  // (a display pick) is kept.
  auto saved = state.update_settings([&](Settings& s) {
    s.install_dir = std::string(path);
    return true;
  });
  if (!saved.ok()) return unexpected(std::move(saved).error());
  return {};
}

CommandResult set_channel(AppState& state, std::string_view channel) {
  if (channel != "stable" && channel != "beta") {
    return unexpected("unknown channel " + std::string(channel));
  }
  if (state.running_job()) return refuse(kWaitForTaskText);
  auto saved = state.update_settings([&](Settings& s) {
    s.channel = std::string(channel);
    s.channel_chosen = true;
    return true;
  });
  if (!saved.ok()) return unexpected(std::move(saved).error());
  return {};
}

}  // namespace launcher
