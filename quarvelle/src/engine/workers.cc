/*
 * Runs one callable on several threads and gathers whatever goes wrong into a single kept error.
 * run_workers wraps the callable so that an exception passes through error_from_exception into the
 * caller's FirstError, then joins the started threads on its way out. FirstError::record also
 * reports to an optional process-wide watcher, which RecordedErrorWatch installs and clears.
 */
#include "quarvelle/src/engine/workers.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/workers_testing.h"

namespace quarvelle {
namespace {

// The test seam of workers_testing.h. Never destroyed: a worker may still
// record while the process ends.
std::atomic<bool> g_watched{false};
std::mutex& watch_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const UpdateError&, bool)>& watcher() {  // guarded by watch_mutex()
  static auto* w = new std::function<void(const UpdateError&, bool)>;
  return *w;
}

void set_watcher(std::function<void(const UpdateError&, bool)> fn) {
  std::lock_guard<std::mutex> lock(watch_mutex());
  g_watched.store(static_cast<bool>(fn), std::memory_order_relaxed);
  watcher() = std::move(fn);
}

}  // namespace

namespace testing {

RecordedErrorWatch::RecordedErrorWatch(std::function<void(const UpdateError&, bool)> fn) {
  set_watcher(std::move(fn));
}

RecordedErrorWatch::~RecordedErrorWatch() { set_watcher({}); }

}  // namespace testing

void FirstError::record(UpdateError error) {
  std::optional<UpdateError> seen;
  // The copy must come before the move into first_, which would leave `error` without its value.
  if (g_watched.load(std::memory_order_relaxed)) seen = error;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) {
      first_ = std::move(error);
      kept = true;
    }
  }
  if (!seen) return;
  std::function<void(const UpdateError&, bool)> fn;
  {
    // The watcher is copied out and called with neither mutex held, so it can block or query this
    // FirstError without stopping other workers from recording.
    std::lock_guard<std::mutex> lock(watch_mutex());
    fn = watcher();
  }
  if (fn) fn(*seen, kept);
}

bool FirstError::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_.has_value();
}

std::optional<UpdateError> FirstError::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

UpdateError error_from_exception(std::exception_ptr ex, const std::string& what) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  } catch (const std::system_error& e) {
    // Only numbers of these two categories are passed on as they are. A code from another
    // category, such as an iostream failure, would be misread, so it becomes EIO with its text.
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      return UpdateError::io(e.code().value());
    }
    return UpdateError::io_with_text(EIO, what + ": " + e.what());
  } catch (const std::exception& e) {
    return UpdateError::io_with_text(EIO, what + ": " + e.what());
  } catch (...) {
    return UpdateError::io_with_text(EIO, what);
  }
}

namespace {

// Joins every started thread, also when the caller leaves early.
class Joiner {
 public:
  explicit Joiner(std::vector<std::thread>& threads) : threads_(threads) {}
  ~Joiner() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread>& threads_;
};

}  // namespace

void run_workers(uint64_t threads, const std::function<void()>& work, FirstError& errors,
                 const std::string& what) {
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      errors.record(error_from_exception(std::current_exception(), what));
    }
  };
  std::vector<std::thread> started;
  // Declared after `started`, so destroyed first: the threads are joined before the vector goes.
  // Destroying a joinable std::thread would end the process.
  Joiner joiner(started);
  try {
    const uint64_t n = threads == 0 ? 1 : threads;
    // If this throws, no thread has started and `work` never runs, but the error is still
    // recorded.
    started.reserve(n);
    for (uint64_t i = 0; i < n; ++i) started.emplace_back(guarded);
  } catch (...) {
    // The workers already running see the error before their next item.
    errors.record(error_from_exception(std::current_exception(), what));
  }
}

}  // namespace quarvelle
