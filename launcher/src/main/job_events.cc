/*
 * Turns job progress and results into compact JSON events and spaces out the progress ones. A
 * report enters through emit, which either sends it at once or keeps it in held_ and arms the
 * timer; the timer's thread later comes back through send_held, which sends it, arms again or
 * finds nothing. The emitter's lock is held while arm() takes the timer's lock, so the timer must
 * let go of its own before it rings.
 */
#include "launcher/src/main/job_events.h"

#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "quarvelle/src/format/record.h"

namespace quarvelle {

template <>
struct JsonRecord<launcher::JobProgress> {
  static constexpr std::string_view kName = "JobProgress";
  // Keys are spelled apart from the members, so items_done goes out as itemsDone. The order here
  // is the order in the JSON.
  static constexpr auto kFields =
      std::make_tuple(json_field("job", &launcher::JobProgress::job),
                      json_field("phase", &launcher::JobProgress::phase),
                      json_field("done", &launcher::JobProgress::done),
                      json_field("total", &launcher::JobProgress::total),
                      json_field("itemsDone", &launcher::JobProgress::items_done),
                      json_field("itemsTotal", &launcher::JobProgress::items_total),
                      json_field("detail", &launcher::JobProgress::detail));
};

template <>
struct JsonRecord<launcher::JobDone> {
  static constexpr std::string_view kName = "JobDone";
  static constexpr auto kFields = std::make_tuple(
      json_field("job", &launcher::JobDone::job), json_field("ok", &launcher::JobDone::ok),
      json_field("cancelled", &launcher::JobDone::cancelled),
      json_field("message", &launcher::JobDone::message),
      json_field("bad", &launcher::JobDone::bad));
};

}  // namespace quarvelle

namespace launcher {

std::string job_progress_json(const JobProgress& progress) {
  return quarvelle::write_record(progress, quarvelle::JsonStyle::kCompact);
}

std::string job_done_json(const JobDone& done) {
  return quarvelle::write_record(done, quarvelle::JsonStyle::kCompact);
}

JobProgress job_progress(std::string_view job, const quarvelle::Progress& report) {
  // Filled by position: the four counts share one type, so a swapped pair would still compile.
  return JobProgress{std::string(job),  quarvelle::phase_name(report.phase),
                     report.done,       report.total,
                     report.items_done, report.items_total,
                     report.detail};
}

std::string files_count_text(uint64_t n) {
  if (n == 1) return "1 file";
  return std::to_string(n) + " files";
}

void emit_job_done(EventSender& events, const JobDone& done) {
  // Building the payload is inside the try too. run_job calls this outside its own try on a
  // detached thread, where an escaping exception would end the program.
  try {
    events.emit(std::string(kJobDoneEvent), job_done_json(done));
  } catch (const std::exception&) {
    // An event that cannot be sent is dropped; the page reloads the status.
  }
}

MonotonicNow steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

namespace {

class ThreadWakeTimer final : public WakeTimer {
 public:
  explicit ThreadWakeTimer(std::function<void()> ring) : ring_(std::move(ring)) {}

  ~ThreadWakeTimer() override {
    {
      // Set under the lock, so that run() cannot miss it between testing stopping_ and starting to
      // wait.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool arm(std::chrono::nanoseconds delay) override {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = std::chrono::steady_clock::now() + delay;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // The thread stays unjoinable, so the next arm() tries again to start one.
        due_.reset();
        return false;
      }
    }
    wake_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (!due_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() < *due_) {
        wake_.wait_until(lock, *due_);
      } else {
        // Cleared before the ring, because send_held may call arm() from inside it and that new
        // time must survive.
        due_.reset();
        // Unlocked: the ring takes the emitter's lock, under which arm()
        // is called.
        lock.unlock();
        try {
          ring_();
        } catch (const std::exception&) {
          // Out of memory while sending: the held report is lost, as a
          // failed send is.
        }
        lock.lock();
      }
    }
  }

  const std::function<void()> ring_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
  bool stopping_ = false;                                     // guarded by mutex_
  std::thread thread_;  // started by the first arm(), under mutex_
};

}  // namespace

std::unique_ptr<WakeTimer> thread_wake_timer(std::function<void()> ring) {
  return std::make_unique<ThreadWakeTimer>(std::move(ring));
}

JobProgressEmitter::JobProgressEmitter(EventSender& events, std::string job, MonotonicNow now,
                                       const MakeWakeTimer& make_timer)
    : events_(events), job_(std::move(job)), now_(std::move(now)) {
  last_emit_ = now_() - std::chrono::seconds(1);
  timer_ = make_timer([this] { send_held(); });
}

JobProgressEmitter::~JobProgressEmitter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.reset();  // a ring from now on finds nothing to send
  }
  // Before anything else goes: a ring under way still uses this object.
  timer_.reset();
}

void JobProgressEmitter::emit(const quarvelle::Progress& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = now_();
  if (now - last_emit_ < kMinInterval && report.done < report.total) {
    held_ = report;
    // A ring already asked for will pick up whatever held_ contains by then, so a newer report
    // only replaces the older one.
    if (!armed_) arm_locked(now);
    return;
  }
  held_.reset();  // this report is newer
  send_locked(report, now);
}

void JobProgressEmitter::send_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  if (!held_) return;
  const auto now = now_();
  // A finished report may have gone out since the timer was armed. With sends at 0 and 60 ms and a
  // report held at 70, the ring set for 100 finds only 40 ms passed and arms for 60 more.
  if (now - last_emit_ < kMinInterval) {
    arm_locked(now);
    return;
  }
  const quarvelle::Progress report = std::move(*held_);
  held_.reset();
  send_locked(report, now);
}

void JobProgressEmitter::arm_locked(std::chrono::steady_clock::time_point now) {
  // Both callers come here only within the interval, so the delay is above zero: 5 ms after a send
  // it is 95 ms. If arm() fails, armed_ stays false and the next held report tries again.
  armed_ = timer_ && timer_->arm(last_emit_ + kMinInterval - now);
}

void JobProgressEmitter::send_locked(const quarvelle::Progress& report,
                                     std::chrono::steady_clock::time_point now) {
  // Noted before the send, so a failed send uses up the interval as well.
  last_emit_ = now;
  try {
    events_.emit(std::string(kJobEvent), job_progress_json(job_progress(job_, report)));
  } catch (const std::exception&) {
    // Dropped like a throttled report; the engine must not see it.
  }
}

}  // namespace launcher
