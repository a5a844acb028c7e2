#include "launcher/src/shell/main_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "launcher/src/shell/command_bridge.h"

namespace launcher {
namespace {

// Tasks posted from several threads run on the loop's thread, each
// thread's tasks in the order that thread posted them, and a task posted
// after another (as seen by one thread) never overtakes it.
TEST(MainQueue, RunsTasksOnTheLoopInTheOrderPosted) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id loop_thread = std::this_thread::get_id();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool wrong_thread = false;
  {
    MainQueue queue;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          queue.post([&, t, i] {
            if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
            seen[t].push_back(i);
            if (++total == kThreads * kPerThread) g_main_loop_quit(loop);
          });
        }
      });
    }
    g_main_loop_run(loop);
    for (auto& th : threads) th.join();
  }
  EXPECT_FALSE(wrong_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
  g_main_loop_unref(loop);
}

// A reply answered on a worker thread and the event it sends next reach the
// main thread in that order: both go through the one queue.
TEST(MainQueue, ReplyThenEventKeepTheirOrder) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> delivered;
  {
    MainQueue queue;
    CommandReply reply([&](bool ok, std::string text) {
      queue.post([&, ok, text] { delivered.push_back((ok ? "reply " : "error ") + text); });
    });
    std::thread worker([&, r = std::move(reply)]() mutable {
      r.ok("{\"n\":1}");
      for (int i = 0; i < 3; ++i) {
        queue.post([&, i] {
          delivered.push_back("event " + std::to_string(i));
          if (i == 2) g_main_loop_quit(loop);
        });
      }
    });
    g_main_loop_run(loop);
    worker.join();
  }
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"reply {\"n\":1}", "event 0", "event 1", "event 2"}));
  g_main_loop_unref(loop);
}

// Once closed, nothing runs: neither what was queued nor what comes later,
// from any thread.
TEST(MainQueue, AClosedQueueRunsNothingAndRefusesPosts) {
  GMainContext* context = g_main_context_new();
  int ran = 0;
  MainQueue queue(context);
  EXPECT_TRUE(queue.post([&] { ++ran; }));
  queue.close();
  bool refused = false;
  std::thread([&] { refused = !queue.post([&] { ++ran; }); }).join();
  EXPECT_TRUE(refused);
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
  g_main_context_unref(context);
}

// What must be let go on the loop's thread (WebKit's objects, shared by a
// reply answered on a worker and the task that answers the page) is
// deleted there, also when a worker drops the last copy.
TEST(MainQueue, ASharedObjectIsLetGoOnTheLoop) {
  struct Tracked {
    explicit Tracked(std::thread::id* where) : deleted_on(where) {}
    ~Tracked() { *deleted_on = std::this_thread::get_id(); }
    std::thread::id* deleted_on;
  };
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id deleted_on;
  auto queue = std::make_shared<MainQueue>();
  std::shared_ptr<Tracked> shared =
      share_let_go_on<Tracked>(queue, std::make_unique<Tracked>(&deleted_on));
  std::shared_ptr<Tracked> worker_copy = shared;
  shared.reset();  // the loop's task is done with it first
  std::thread([copy = std::move(worker_copy)]() mutable { copy.reset(); }).join();
  EXPECT_EQ(deleted_on, std::thread::id()) << "let go on the worker";
  while (deleted_on == std::thread::id() && g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(deleted_on, loop_thread);
}

TEST(CommandReply, AnswersOnceAndFailsWhenDropped) {
  std::vector<std::string> answers;
  auto sink = [&](bool ok, std::string text) { answers.push_back((ok ? "ok " : "fail ") + text); };
  {
    CommandReply r(sink);
    r.ok("1");
    r.fail("late");  // ignored
  }
  { CommandReply dropped(sink); }
  {
    CommandReply a(sink);
    CommandReply b = std::move(a);
    b.fail("moved");
  }
  {
    CommandReply a(sink);
    CommandReply b(sink);
    b = std::move(a);  // the answer b owed is given when it is replaced
    b.ok("2");
  }
  EXPECT_EQ(answers,
            (std::vector<std::string>{"ok 1", "fail the command gave no answer", "fail moved",
                                      "fail the command gave no answer", "ok 2"}));
}

}  // namespace
}  // namespace launcher
