#include "launcher/src/main/job_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  RecordingEvents events;
  JobProgressEmitter emitter(events, "update", clock.fn());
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
  RecordingEvents events;
  JobProgressEmitter emitter(events, "verify", clock.fn());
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
  JobProgressEmitter emitter(events, "update", clock.fn());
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

}  // namespace
}  // namespace launcher
