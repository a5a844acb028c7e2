// The two events of a job: `job` (one progress report, throttled) and
// `job-done` (the outcome), their JSON payloads, and the small texts the
// job messages share.
//
// Thread: JobProgressEmitter may be called from many threads at once (the
// job thread and the engine's download workers); everything else is pure or
// sends one event on the caller's thread.
#ifndef LAUNCHER_MAIN_JOB_EVENTS_H_
#define LAUNCHER_MAIN_JOB_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/progress.h"

namespace launcher {

inline constexpr std::string_view kJobEvent = "job";
inline constexpr std::string_view kJobDoneEvent = "job-done";

// The payload of the `job` event.
struct JobProgress {
  std::string job;
  std::string phase;  // "downloading", "assembling", ...
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t items_done = 0;
  uint64_t items_total = 0;
  std::string detail;

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// The payload of the `job-done` event.
struct JobDone {
  std::string job;
  bool ok = false;
  bool cancelled = false;
  std::string message;
  std::vector<std::string> bad;

  friend bool operator==(const JobDone&, const JobDone&) = default;
};

// Compact JSON, keys in the order of the fields (camelCase).
std::string job_progress_json(const JobProgress& progress);
std::string job_done_json(const JobDone& done);

JobProgress job_progress(std::string_view job, const quarvelle::Progress& report);

// "1 file", else "{n} files" (also for 0).
std::string files_count_text(uint64_t n);

// Sends `done` as the `job-done` event; a failure to send is ignored.
void emit_job_done(EventSender& events, const JobDone& done);

// The monotonic clock; tests pass their own.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
MonotonicNow steady_now();

// Turns one job's progress reports into `job` events, at most one per
// 100 ms: a report within 100 ms of the last one sent is dropped unless
// its done has reached its total. The first report is always sent (the
// last send counts as one second before construction). Dropped reports are
// not kept, nor is a report whose send failed. The lock is held while the
// event is sent, so one event is sent at a time and the decision, the time
// update and the send are one step.
//
// Lifetime: `events` must outlive this object. One object per job.
class JobProgressEmitter {
 public:
  static constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(100);

  JobProgressEmitter(EventSender& events, std::string job, MonotonicNow now = steady_now());
  JobProgressEmitter(const JobProgressEmitter&) = delete;
  JobProgressEmitter& operator=(const JobProgressEmitter&) = delete;

  void emit(const quarvelle::Progress& report);

 private:
  EventSender& events_;
  const std::string job_;
  const MonotonicNow now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_emit_;  // guarded by mutex_
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_JOB_EVENTS_H_
