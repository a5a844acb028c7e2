/*
 * Checks the worker pool with real threads: how many run and that they have ended on return, which
 * error is kept, and how each kind of exception is translated. Shared counters are atomic or
 * locked because the workers update them concurrently, and are read only after run_workers has
 * joined them.
 */
#include "quarvelle/src/engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quarvelle {
namespace {

TEST(WorkersTest, RunsTheWorkOnceOnEachOfItsOwnThreads) {
  for (uint64_t asked : {0u, 1u, 8u}) {
    SCOPED_TRACE(asked);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> runs{0};
    FirstError errors;
    run_workers(
        asked,
        [&] {
          ++runs;
          std::lock_guard<std::mutex> lock(mu);
          ids.insert(std::this_thread::get_id());
        },
        errors, "work failed");
    const uint64_t n = asked == 0 ? 1 : asked;
    EXPECT_EQ(runs.load(), static_cast<int>(n));  // all ended before the call returned
    // A thread id can be reused once its thread is joined, but joining begins only after the last
    // start, so eight threads give eight distinct ids.
    EXPECT_EQ(ids.size(), n);
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
    EXPECT_FALSE(errors.failed());
  }
}

TEST(WorkersTest, TheFirstErrorIsKept) {
  FirstError errors;
  EXPECT_FALSE(errors.get());
  errors.record(UpdateError::http("a", "down"));
  errors.record(UpdateError::not_found("b"));
  EXPECT_TRUE(errors.failed());
  EXPECT_EQ(errors.get(), UpdateError::http("a", "down"));
}

TEST(WorkersTest, WhatAWorkerThrowsBecomesAnError) {
  struct Case {
    const char* name;
    std::function<void()> work;
    UpdateError expected;
  };
  // The thrown 7 carries no text, so its error holds only the name given to run_workers.
  const Case cases[] = {
      {"a plain exception", [] { throw std::runtime_error("broke"); },
       UpdateError::io_with_text(EIO, "work failed: broke")},
      {"no memory", [] { throw std::bad_alloc(); }, UpdateError::io(ENOMEM)},
      {"a system error", [] { throw std::system_error(EMFILE, std::generic_category()); },
       UpdateError::io(EMFILE)},
      {"anything else", [] { throw 7; }, UpdateError::io_with_text(EIO, "work failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    std::atomic<bool> thrown{false};
    FirstError errors;
    run_workers(
        4,
        [&] {
          // exchange returns false to exactly one of the four threads; that one throws before
          // reaching the increment, which leaves 4 - 1 = 3 finished.
          if (!thrown.exchange(true)) c.work();
          ++finished;
        },
        errors, "work failed");
    EXPECT_EQ(finished.load(), 3);  // the others ran to their end
    EXPECT_EQ(errors.get(), c.expected);
  }
}

}  // namespace
}  // namespace quarvelle
