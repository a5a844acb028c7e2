// The job runner: update, verify, repair and uninstall, each on a thread of
// its own, one at a time. A job drives the update engine, turns its
// progress reports into `job` events, clears the running job when the work
// is over and then sends one `job-done` event with the outcome.
//
// Thread: start_job_thread starts a detached thread that runs run_job.
// run_job holds the install folder's lock (quarvelle/src/engine/
// folder_lock.h) for the whole job, so that no other program works on the
// folder between the job's engine steps (the uninstall's removals
// included); it lets go before the running job is cleared. Besides it the
// job holds no lock while it works: the running-job lock only to clear it
// at the end, the settings lock only inside current_settings and
// store_url. The cancel flag is read by the engine (update, verify,
// repair) and by the store the update and repair open, which ends a
// request or a wait between attempts once it is set; never by the job
// itself; the uninstall ignores it.
#ifndef LAUNCHER_MAIN_JOBS_H_
#define LAUNCHER_MAIN_JOBS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/main/app_state.h"
#include "launcher/src/main/job_events.h"
#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/progress.h"

namespace launcher {

// The download worker count of the update and repair jobs.
inline constexpr uint64_t kJobDownloadWorkers = 8;

// The message every stopped job ends with.
inline constexpr std::string_view kJobPausedMessage =
    "Paused. Resume continues from what is already downloaded";

// What the jobs ask of the system; tests replace them. `apply.game_running`
// is also the uninstall's check, `apply.lock_wait` how every job waits for
// the install folder.
struct JobHooks {
  MonotonicNow now = steady_now();
  quarvelle::ApplyHooks apply;
};

// A job's result when its work succeeded: the message and, for a verify
// that found damaged files, their paths.
struct JobOutcome {
  std::string message;
  std::vector<std::string> bad;
};

// The `job-done` payload of a job's outcome: ok when it succeeded with no
// bad file; Cancelled becomes the paused message with `cancelled` set; any
// other error its text.
JobDone job_done_from(std::string_view job, const quarvelle::Result<JobOutcome>& outcome);

// The body of a job thread: copies the settings, takes the install folder's
// lock (another program holding it past the wait ends the job with "another
// program is updating this folder"; a stop during the wait, with the paused
// message), runs the job with a fresh progress throttle, lets go of the
// folder, clears the running job and then sends `job-done`.
// Failures to send are the sender's to ignore. Never throws.
void run_job(AppState& state, JobKind job, EventSender& events, const JobHooks& hooks = {});

// Starts run_job on a detached thread. The caller has recorded `job` as the
// running job and cleared the cancel flag. The thread keeps `state` and
// `events` alive and calls `accepted` (when set) before anything else. When
// no thread can be made the answer is the system's reason, `accepted` is
// not called, and the caller must clear the running job (no thread will).
[[nodiscard]] quarvelle::Expected<void, std::string> start_job_thread(
    std::shared_ptr<AppState> state, JobKind job, std::shared_ptr<EventSender> events,
    std::function<void()> accepted);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_JOBS_H_
