// The at-once commands that control jobs and change the install folder or
// the channel: stop_job, start_job, set_install_dir, set_channel. Each
// answers null (success) or the one text the page shows; a refusal changes
// nothing.
//
// Thread: any thread (the at-once commands' thread). The running-job lock is
// taken only for a check or a check-and-set, the settings locks only inside
// AppState's settings functions; the two are never held together.
#ifndef LAUNCHER_MAIN_COMMANDS_H_
#define LAUNCHER_MAIN_COMMANDS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/src/main/app_state.h"
#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// Success (answered as JSON null) or the text the page shows.
using CommandResult = quarvelle::Expected<void, std::string>;

inline constexpr std::string_view kCloseGameFirstText = "Close the game first";
inline constexpr std::string_view kWaitForTaskText = "Wait for the current task to finish";
inline constexpr std::string_view kPickFullPathText = "Pick a full folder path";
inline constexpr std::string_view kInstalledHereText =
    "The game is installed in the current folder: uninstall it first to install somewhere else";
inline constexpr std::string_view kDamagedRecordText =
    "The install record in the current folder is damaged: Uninstall clears it (the game files "
    "stay for you to delete), then pick the new folder";

// "busy: {job}".
std::string busy_text(JobKind job);

// Sets the cancel flag; the running job, if any, stops at its next chunk or
// file. Never fails.
CommandResult stop_job(AppState& state);

// Starts the thread of a recorded job (the cancel flag already cleared).
// The thread keeps `events` and calls `accepted` (when set) before it
// sends anything, so that start_job's answer reaches the page before the
// job's events. When no thread can be made it answers why and `accepted`
// is never called; start_job then clears the running job.
using JobThreadStarter = std::function<CommandResult(std::shared_ptr<AppState> state, JobKind job,
                                                     std::shared_ptr<EventSender> events,
                                                     std::function<void()> accepted)>;

// Checks, in order: `job` names a job ("unknown job {}"), the game is not
// playing unless `job` is "verify" (kCloseGameFirstText), no job runs
// ("busy: {}"). Then records the job, clears the cancel flag and calls
// `start_thread` with `accepted`. An update check under way does not keep
// a job from starting.
CommandResult start_job(const std::shared_ptr<AppState>& state, std::string_view job,
                        const std::shared_ptr<EventSender>& events,
                        const JobThreadStarter& start_thread,
                        std::function<void()> accepted = nullptr);

// True when the two path texts name the same folder as written: byte-equal,
// or equal component by component where runs of "/" are one separator and
// a trailing "/" and "." components do not count. Nothing is resolved.
bool same_folder_text(std::string_view a, std::string_view b);

// Refuses while a job runs, for a path that is not absolute, and when the
// current folder (if `path` names another) holds an install or a damaged
// install record; else stores `path` as given.
CommandResult set_install_dir(AppState& state, std::string_view path);

// "stable" or "beta" exactly ("unknown channel {}"); refuses while a job
// runs; stores the channel and marks it as the player's choice.
CommandResult set_channel(AppState& state, std::string_view channel);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_COMMANDS_H_
