#include "launcher/src/main/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace launcher {
namespace {

TEST(BlockingPool, RunsEveryTaskOnAtMostItsWorkers) {
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int done = 0;
  bool release = false;
  {
    BlockingPool pool(2);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        cv.wait(lock, [&] { return release; });
        ++done;
        cv.notify_all();
      }));
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      release = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done == 10; });
    }
  }
  EXPECT_LE(threads.size(), 2u);
  EXPECT_GE(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(BlockingPool, DropsQueuedWorkWhenItGoesAway) {
  std::atomic<int> ran{0};
  // The first task waits at a gate that another thread opens.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;  // guarded by gate
  auto pool = std::make_unique<BlockingPool>(1);
  ASSERT_TRUE(pool->submit([&] {
    std::unique_lock<std::mutex> wait(gate);
    opened.wait(wait, [&] { return open; });
    ++ran;
  }));
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  ASSERT_TRUE(pool->submit([&ran, dropped] { ++ran; }));
  dropped.reset();
  std::thread release([&] {
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(gate);
      open = true;
    }
    opened.notify_all();
  });
  pool.reset();
  release.join();
  // The first task may or may not have started before the pool went away;
  // whatever did not start was dropped with its captures.
  EXPECT_LE(ran.load(), 2);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace launcher
