// SharedRuns: which run answers which call. Runs are launched by hand on
// the test's thread (a call that comes "during" a run is made from inside
// its work), except in the last test, where callers on several threads
// meet one run held in the pool.
#include "launcher/src/main/shared_runs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/main/blocking_pool.h"

namespace launcher {
namespace {

// The answers calls got, in order, as "{call}: ok {json}" or "{call}: fail {text}".
class Answers {
 public:
  CommandReply reply(const std::string& call) {
    return CommandReply([this, call](bool ok, std::string text) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(call + (ok ? ": ok " : ": fail ") + text);
      cv_.notify_all();
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(got_, {});
  }
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return std::exchange(got_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> got_;  // guarded by mutex_
};

// Runs launched by hand; each run calls `during` (if set) while it works
// and answers "run {n}" with the key `inputs` holds when it begins.
class SharedRunsTest : public ::testing::Test {
 protected:
  SharedRuns::Outcome work() {
    const int n = ++runs_;
    std::string key = inputs_;
    if (during_) std::exchange(during_, nullptr)();
    if (throw_) throw std::runtime_error("store gone");
    return {key, "\"run " + std::to_string(n) + "\""};
  }

  // Runs the launched runs, oldest first, until none is left.
  void run_launched() {
    while (!launched_.empty()) {
      auto task = std::move(launched_.front());
      launched_.pop_front();
      task();
    }
  }

  Answers answers_;
  std::string inputs_ = "stable";
  int runs_ = 0;
  bool throw_ = false;
  bool can_launch_ = true;
  std::function<void()> during_;
  std::deque<std::function<void()>> launched_;
  SharedRuns runs_under_test_{"check_update",
                              [this](std::function<void()> task) {
                                if (!can_launch_) return false;
                                launched_.push_back(std::move(task));
                                return true;
                              },
                              [this] { return work(); }};
};

TEST_F(SharedRunsTest, CallsDuringARunShareItsAnswerWhenTheirInputsAreTheSame) {
  SharedRuns& runs = runs_under_test_;
  runs.request("stable", answers_.reply("first"));
  EXPECT_TRUE(runs.active());
  ASSERT_EQ(launched_.size(), 1u);
  during_ = [&] {
    runs.request("stable", answers_.reply("same"));
    runs.request("beta", answers_.reply("other channel"));
    runs.request("stable", answers_.reply("same again"));
    EXPECT_EQ(launched_.size(), 0u) << "no second run while one is under way";
    inputs_ = "beta";
  };
  run_launched();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(answers_.take(),
            (std::vector<std::string>{"first: ok \"run 1\"", "same: ok \"run 1\"",
                                      "same again: ok \"run 1\"", "other channel: ok \"run 2\""}));
  EXPECT_FALSE(runs.active());
}

// A run that begins after a call came answers it, whatever its inputs were:
// the run sees settings at least as new as the call did.
TEST_F(SharedRunsTest, ARunAnswersEveryCallThatCameBeforeItBegan) {
  SharedRuns& runs = runs_under_test_;
  runs.request("stable", answers_.reply("a"));
  runs.request("beta", answers_.reply("b"));
  inputs_ = "beta";
  run_launched();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(answers_.take(), (std::vector<std::string>{"a: ok \"run 1\"", "b: ok \"run 1\""}));
}

TEST_F(SharedRunsTest, ARunThatThrowsAnswersOnlyTheCallsItOwes) {
  SharedRuns& runs = runs_under_test_;
  throw_ = true;
  runs.request("stable", answers_.reply("a"));
  during_ = [&] { runs.request("stable", answers_.reply("b")); };
  ASSERT_EQ(launched_.size(), 1u);
  auto first = std::move(launched_.front());
  launched_.pop_front();
  first();
  EXPECT_EQ(answers_.take(), std::vector<std::string>{"a: fail check_update failed: store gone"});
  EXPECT_TRUE(runs.active());
  throw_ = false;
  run_launched();
  EXPECT_EQ(answers_.take(), std::vector<std::string>{"b: ok \"run 2\""});
}

TEST_F(SharedRunsTest, WithoutAThreadEveryWaitingCallIsAnswered) {
  SharedRuns& runs = runs_under_test_;
  runs.request("stable", answers_.reply("a"));
  during_ = [&] {
    can_launch_ = false;
    runs.request("beta", answers_.reply("b"));
  };
  run_launched();
  EXPECT_EQ(answers_.take(), (std::vector<std::string>{
                                 "a: ok \"run 1\"",
                                 "b: fail check_update could not start: no thread for its work"}));
  EXPECT_FALSE(runs.active());
  runs.request("stable", answers_.reply("c"));
  EXPECT_EQ(answers_.take(), std::vector<std::string>{
                                 "c: fail check_update could not start: no thread for its work"});
  EXPECT_FALSE(runs.active());
}

// A caller answered by the last run finds nothing active any more (the
// page's next start_job must be accepted).
TEST_F(SharedRunsTest, NothingIsActiveOnceTheLastAnswersGoOut) {
  SharedRuns& runs = runs_under_test_;
  std::vector<bool> active_when_answered;
  auto reply = [&] {
    return CommandReply([&](bool, std::string) { active_when_answered.push_back(runs.active()); });
  };
  runs.request("stable", reply());
  during_ = [&] { runs.request("beta", reply()); };
  run_launched();
  // The first answer goes out while the second call still waits.
  EXPECT_EQ(active_when_answered, (std::vector<bool>{true, false}));
}

// Callers on several threads while one run is held in a real pool: one
// thread works, the callers hold none, and all share the one answer.
TEST(SharedRunsThreadsTest, CallersHoldNoThreadWhileTheRunIsHeld) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;  // guarded by mutex
  bool release = false;  // guarded by mutex
  int runs_made = 0;     // guarded by mutex
  BlockingPool pool(2);
  SharedRuns runs(
      "check_update", [&pool](std::function<void()> task) { return pool.submit(std::move(task)); },
      [&]() -> SharedRuns::Outcome {
        std::unique_lock<std::mutex> lock(mutex);
        ++runs_made;
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return {"stable", std::string("\"offer\"")};
      });
  Answers answers;
  runs.request("stable", answers.reply("0"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  std::vector<std::thread> callers;
  for (int i = 1; i <= 8; ++i) {
    callers.emplace_back([&, i] { runs.request("stable", answers.reply(std::to_string(i))); });
  }
  for (std::thread& t : callers) t.join();
  // Every caller has returned while the run is still held.
  EXPECT_TRUE(answers.take().empty());
  // The pool's second thread is free: other work gets it.
  std::promise<void> other;
  ASSERT_TRUE(pool.submit([&other] { other.set_value(); }));
  other.get_future().wait();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  std::vector<std::string> got = answers.wait_for(9);
  EXPECT_EQ(got.size(), 9u);
  for (const std::string& a : got) EXPECT_NE(a.find(": ok \"offer\""), std::string::npos) << a;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(runs_made, 1);
}

}  // namespace
}  // namespace launcher
