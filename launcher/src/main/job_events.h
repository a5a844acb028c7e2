// The two events of a job: `job` (one progress report, throttled) and
// `job-done` (the outcome), their JSON payloads, and the small texts the
// job messages share.
//
// Thread: JobProgressEmitter may be called from many threads at once (the
// job thread and the engine's download workers) and sends a held-back
// report from its timer's thread; everything else is pure or sends one
// event on the caller's thread.
#ifndef LAUNCHER_MAIN_JOB_EVENTS_H_
#define LAUNCHER_MAIN_JOB_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Rings once, some time after it was armed: how a JobProgressEmitter
// comes back for a report it held back. arm(delay) asks for one ring
// `delay` from now; arming again before the ring replaces the time.
// Answers false when it cannot ring (no thread could be made); nothing
// rings then. The ring runs on the timer's own thread, never inside arm().
// Destroying the timer cancels a ring not yet begun and waits for one
// under way.
class WakeTimer {
 public:
  virtual ~WakeTimer() = default;
  [[nodiscard]] virtual bool arm(std::chrono::nanoseconds delay) = 0;
};

// Makes the timer of one emitter, given what a ring calls.
using MakeWakeTimer = std::function<std::unique_ptr<WakeTimer>(std::function<void()> ring)>;

// A WakeTimer on a thread of its own, waiting on the steady clock; the
// thread starts at the first arm().
std::unique_ptr<WakeTimer> thread_wake_timer(std::function<void()> ring);

// Turns one job's progress reports into `job` events, at most one per
// 100 ms: a report within 100 ms of the last one sent is held back unless
// its done has reached its total (those always go at once). The first
// report is always sent (the last send counts as one second before
// construction). Only the latest held-back report is kept, and it is sent
// once 100 ms have passed since the last send, unless a newer report went
// out first: so the page always ends up with the latest figures, and
// reports below their totals never come closer than 100 ms. A report whose
// send failed is not kept. The lock is held while the event is sent, so
// one event is sent at a time and the decision, the time update and the
// send are one step.
//
// Destruction drops a held-back report and waits for a send under way, so
// no `job` event follows the job's end. Lifetime: `events` must outlive
// this object. One object per job.
class JobProgressEmitter {
 public:
  static constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(100);

  JobProgressEmitter(EventSender& events, std::string job, MonotonicNow now = steady_now(),
                     const MakeWakeTimer& make_timer = thread_wake_timer);
  ~JobProgressEmitter();
  JobProgressEmitter(const JobProgressEmitter&) = delete;
  JobProgressEmitter& operator=(const JobProgressEmitter&) = delete;

  void emit(const quarvelle::Progress& report);

 private:
  // The timer's ring: sends the held-back report when it is due.
  void send_held();
  // With mutex_ held: asks the timer for a ring when the wait is over.
  void arm_locked(std::chrono::steady_clock::time_point now);
  // With mutex_ held: sends `report` and notes the time.
  void send_locked(const quarvelle::Progress& report, std::chrono::steady_clock::time_point now);

  EventSender& events_;
  const std::string job_;
  const MonotonicNow now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_emit_;  // guarded by mutex_
  std::optional<quarvelle::Progress> held_;          // guarded by mutex_
  bool armed_ = false;                               // guarded by mutex_
  // Last, so it goes first: its thread calls send_held.
  std::unique_ptr<WakeTimer> timer_;
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_JOB_EVENTS_H_
