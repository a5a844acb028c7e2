#include "launcher/src/main/job_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/src/main/testing/recording_events.h"
#include "launcher/src/main/user_agent.h"

namespace launcher {
namespace {

using quarvelle::Phase;
using quarvelle::Progress;
using std::chrono::milliseconds;
using testing::RecordingEvents;

TEST(JobEventsJson, ProgressKeysInOrderWithPhaseName) {
  const Progress report{Phase::kRemoving, 2, 3, 2, 3, "Game.app/Contents/\"x\""};
  EXPECT_EQ(job_progress_json(job_progress("uninstall", report)),
            R"({"job":"uninstall","phase":"removing","done":2,"total":3,"itemsDone":2,)"
            R"("itemsTotal":3,"detail":"Game.app/Contents/\"x\""})");
  EXPECT_EQ(
      job_progress("update", Progress{Phase::kDownloading, 18446744073709551615u, 0, 0, 0, ""})
          .phase,
      "downloading");
}

TEST(JobEventsJson, DoneKeysInOrder) {
  EXPECT_EQ(job_done_json(JobDone{"verify", false, false, "2 files do not match", {"a", "b/c"}}),
            R"({"job":"verify","ok":false,"cancelled":false,"message":"2 files do not match",)"
            R"("bad":["a","b/c"]})");
  EXPECT_EQ(job_done_json(JobDone{"update", true, false, "ok", {}}),
            R"({"job":"update","ok":true,"cancelled":false,"message":"ok","bad":[]})");
}

TEST(JobEventsTexts, FilesCount) {
  EXPECT_EQ(files_count_text(0), "0 files");
  EXPECT_EQ(files_count_text(1), "1 file");
  EXPECT_EQ(files_count_text(2), "2 files");
  EXPECT_EQ(files_count_text(12345678901234u), "12345678901234 files");
}

TEST(JobEventsTexts, UserAgent) {
  EXPECT_EQ(user_agent("0.2.1"), "brackenhue-launcher/0.2.1 (mac-arm64)");
}

TEST(JobEventsTexts, EmitJobDoneSendsTheNamedEvent) {
  RecordingEvents events;
  emit_job_done(events, JobDone{"repair", true, false, "Nothing to repair", {}});
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "job-done");
  EXPECT_EQ(
      events.events()[0].payload,
      R"({"job":"repair","ok":true,"cancelled":false,"message":"Nothing to repair","bad":[]})");
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  MonotonicNow fn() {
    return [this] { return t; };
  }
};

// A wake timer the test rings by hand: it notes the delay asked for.
struct ManualTimer {
  std::function<void()> ring;
  std::optional<milliseconds> armed;  // the delay of the arm not yet rung
  int arms = 0;

  MakeWakeTimer maker() {
    return [this](std::function<void()> r) -> std::unique_ptr<WakeTimer> {
      ring = std::move(r);
      return std::make_unique<Handle>(this);
    };
  }
  // Rings as the timer would once the delay is over.
  void fire() {
    armed.reset();
    ring();
  }

 private:
  struct Handle final : WakeTimer {
    explicit Handle(ManualTimer* t) : timer(t) {}
    bool arm(std::chrono::nanoseconds delay) override {
      timer->armed = std::chrono::duration_cast<milliseconds>(delay);
      ++timer->arms;
      return true;
    }
    ManualTimer* timer;
  };
};

Progress downloading(uint64_t done, uint64_t total = 1000) {
  return Progress{Phase::kDownloading, done, total, done, total, ""};
}

std::string sent_json(uint64_t done, uint64_t total = 1000) {
  return job_progress_json(job_progress("update", downloading(done, total)));
}

TEST(JobProgressThrottle, SendsFirstAndEveryHundredMillisecondsAndEveryFinish) {
  struct Step {
    int advance_ms;  // clock move before the report
    uint64_t done;
    uint64_t total;
    bool sent;
  };
  const std::vector<Step> steps = {
      {0, 1, 10, true},    // the first report, at the job's start
      {10, 2, 10, false},  // 10 ms later
      {89, 3, 10, false},  // 99 ms after the last sent
      {1, 4, 10, true},    // exactly 100 ms
      {1, 10, 10, true},   // done reached total: 1 ms later, still sent
      {1, 11, 10, true},   // done beyond total: also sent
      {1, 0, 0, true},     // an empty phase is complete
      {50, 5, 10, false},  // below total within 100 ms of the last sent
      {49, 6, 10, false},  // 99 ms since the last sent
      {500, 7, 10, true},  // long after
  };
  FakeClock clock;
  ManualTimer timer;
  RecordingEvents events;
  JobProgressEmitter emitter(events, "update", clock.fn(), timer.maker());
  size_t want_sent = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.t += milliseconds(steps[i].advance_ms);
    emitter.emit(Progress{Phase::kDownloading, steps[i].done, steps[i].total, i, 99, ""});
    if (steps[i].sent) ++want_sent;
    const auto sent = events.payloads("job");
    ASSERT_EQ(sent.size(), want_sent) << "step " << i;
    if (steps[i].sent) {
      EXPECT_EQ(
          sent.back(),
          job_progress_json(job_progress(
              "update", Progress{Phase::kDownloading, steps[i].done, steps[i].total, i, 99, ""})))
          << "step " << i;
    }
  }
}

TEST(JobProgressThrottle, EveryTenMillisecondsGivesAboutOnePerHundred) {
  FakeClock clock;
  ManualTimer timer;
  RecordingEvents events;
  JobProgressEmitter emitter(events, "verify", clock.fn(), timer.maker());
  for (uint64_t i = 0; i < 100; ++i) {  // one second of reports
    emitter.emit(Progress{Phase::kVerifying, i, 1000, i, 1000, "f"});
    clock.t += milliseconds(10);
  }
  EXPECT_EQ(events.payloads("job").size(), 10u);
}

TEST(JobProgressThrottle, ConcurrentReportersSendOneAtATime) {
  // The clock stands still: of the reports below their totals only the
  // very first passes, and the finished ones all pass, never two sends at
  // once.
  struct CountingEvents final : EventSender {
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::atomic<int> below_total{0};
    std::atomic<int> finished{0};
    void emit(const std::string&, std::string payload) override {
      const int now = ++in_flight;
      if (now > most_in_flight) most_in_flight = now;
      std::this_thread::yield();
      if (payload.find(R"("done":1,"total":2)") != std::string::npos) ++below_total;
      if (payload.find(R"("done":2,"total":2)") != std::string::npos) ++finished;
      --in_flight;
    }
  } events;
  FakeClock clock;
  ManualTimer timer;  // never rung: the clock stands still
  JobProgressEmitter emitter(events, "update", clock.fn(), timer.maker());
  constexpr int kThreads = 8;
  constexpr int kReports = 500;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&emitter] {
      for (int i = 0; i < kReports; ++i) {
        emitter.emit(Progress{Phase::kDownloading, 1, 2, 0, 0, ""});
        emitter.emit(Progress{Phase::kDownloading, 2, 2, 0, 0, ""});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(events.most_in_flight.load(), 1);
  EXPECT_EQ(events.below_total.load(), 1);
  EXPECT_EQ(events.finished.load(), kThreads * kReports);
}

TEST(JobProgressThrottle, HeldBackReportGoesOutOnceItIsDue) {
  // Eight pieces finish together 5 ms after the first report: the page
  // must get the eighth once 100 ms have passed, without a ninth report.
  FakeClock clock;
  ManualTimer timer;
  RecordingEvents events;
  JobProgressEmitter emitter(events, "update", clock.fn(), timer.maker());
  emitter.emit(downloading(1));
  EXPECT_FALSE(timer.armed.has_value());  // nothing held back
  clock.t += milliseconds(5);
  for (uint64_t done = 2; done <= 8; ++done) emitter.emit(downloading(done));
  EXPECT_EQ(events.payloads("job"), std::vector<std::string>{sent_json(1)});
  EXPECT_EQ(timer.armed, milliseconds(95));
  EXPECT_EQ(timer.arms, 1);  // once for the seven held-back reports

  // A ring before the time (a timer may wake early) sends nothing and
  // asks again for the rest of the wait.
  clock.t += milliseconds(50);
  timer.fire();
  EXPECT_EQ(events.payloads("job").size(), 1u);
  EXPECT_EQ(timer.armed, milliseconds(45));

  clock.t += milliseconds(45);
  timer.fire();
  EXPECT_EQ(events.payloads("job"), (std::vector<std::string>{sent_json(1), sent_json(8)}));
  EXPECT_FALSE(timer.armed.has_value());
  timer.fire();  // a stray ring: nothing is held
  EXPECT_EQ(events.payloads("job").size(), 2u);
}

TEST(JobProgressThrottle, ANewerReportSentFirstReplacesTheHeldOne) {
  struct Case {
    const char* name;
    int advance_ms;  // after the held-back report (10 ms after the first)
    uint64_t done;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {"due on its own", 90, 3, 1000},
      {"finished, within 100 ms", 20, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ManualTimer timer;
    RecordingEvents events;
    JobProgressEmitter emitter(events, "update", clock.fn(), timer.maker());
    emitter.emit(downloading(1));
    clock.t += milliseconds(10);
    emitter.emit(downloading(2));
    clock.t += milliseconds(c.advance_ms);
    emitter.emit(downloading(c.done, c.total));
    clock.t += milliseconds(200);
    timer.fire();
    EXPECT_EQ(events.payloads("job"),
              (std::vector<std::string>{sent_json(1), sent_json(c.done, c.total)}));
  }
}

TEST(JobProgressThrottle, NeverTwoReportsBelowTotalWithinOneInterval) {
  // Reports and rings at random times: every report below its total comes
  // at least 100 ms after the send before it, and once the wait is over
  // the page has the latest report.
  std::mt19937 random(20240502);
  FakeClock clock;
  ManualTimer timer;
  RecordingEvents events;
  JobProgressEmitter emitter(events, "update", clock.fn(), timer.maker());
  std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> sends;  // time, finished
  std::string latest;
  uint64_t done = 0;
  for (int i = 0; i < 2000; ++i) {
    clock.t += milliseconds(random() % 40);
    const size_t before = events.payloads("job").size();
    if (timer.armed && *timer.armed <= milliseconds(0)) ADD_FAILURE() << "armed for no wait";
    if (timer.armed && random() % 3 == 0) {
      timer.fire();
    } else {
      const uint64_t total = random() % 50 == 0 ? done + 1 : 100000;
      ++done;
      emitter.emit(downloading(done, total));
      latest = sent_json(done, total);
    }
    const auto sent = events.payloads("job");
    ASSERT_LE(sent.size(), before + 1);
    if (sent.size() == before + 1) {
      const bool finished = sent.back().find(R"("total":100000)") == std::string::npos;
      if (!finished && !sends.empty()) {
        ASSERT_GE(clock.t - sends.back().first, JobProgressEmitter::kMinInterval) << "report " << i;
      }
      sends.emplace_back(clock.t, finished);
    }
  }
  clock.t += milliseconds(100);
  if (timer.armed) timer.fire();
  EXPECT_EQ(events.payloads("job").back(), latest);
}

TEST(JobProgressThrottle, TheRealTimerSendsTheHeldReportAndStopsAtTheEnd) {
  // The clock is the test's; the timer waits on its own thread.
  std::atomic<int64_t> ms{0};
  const MonotonicNow now = [&ms] {
    return std::chrono::steady_clock::time_point(milliseconds(1000000 + ms.load()));
  };
  struct SignallingEvents final : EventSender {
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::promise<void> second;
    void emit(const std::string&, std::string payload) override {
      std::lock_guard<std::mutex> lock(mutex);
      payloads.push_back(std::move(payload));
      if (payloads.size() == 2) second.set_value();
    }
  } events;
  {
    JobProgressEmitter emitter(events, "update", now);
    emitter.emit(downloading(1));
    emitter.emit(downloading(2));  // held back
    ms = 100;                      // due by the test's clock
    ASSERT_EQ(events.second.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    EXPECT_EQ(events.payloads[1], sent_json(2));
    ms = 150;
    emitter.emit(downloading(3));  // held back; the job ends first
  }
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_EQ(events.payloads.size(), 2u);
}

TEST(ThreadWakeTimer, RingsOnceArmedAndNeverAfterItIsGone) {
  std::promise<void> rung;
  std::atomic<int> rings{0};
  auto timer = thread_wake_timer([&] {
    if (++rings == 1) rung.set_value();
  });
  ASSERT_TRUE(timer->arm(std::chrono::hours(1)));
  ASSERT_TRUE(timer->arm(milliseconds(0)));  // replaces the hour
  ASSERT_EQ(rung.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(timer->arm(std::chrono::hours(1)));
  timer.reset();  // returns at once, without the ring
  EXPECT_EQ(rings.load(), 1);
}

}  // namespace
}  // namespace launcher
