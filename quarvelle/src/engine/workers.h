// A pool of worker threads for one engine step (the chunk download, the file
// assembly): start them, wait for all of them, and keep the first error any
// of them met.
//
// Thread: run_workers is called on the step's thread and returns only after
// every thread it started has ended; nothing of the pool outlives the call.
// FirstError may be used from any thread.
#ifndef QUARVELLE_ENGINE_WORKERS_H_
#define QUARVELLE_ENGINE_WORKERS_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

// The first failure of a step that runs on several threads; later ones are
// dropped. Its lock is held only to read or fill the slot.
class FirstError {
 public:
  // Keeps `error` unless an error is already there.
  void record(UpdateError error);
  bool failed() const;
  // The error kept, if any.
  std::optional<UpdateError> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<UpdateError> first_;  // guarded by mu_
};

// Whatever a worker threw, as an error, so that nothing escapes a thread
// (which would end the process): no memory and system errors as Io with
// their number, anything else as Io "{what}: {exception text}".
UpdateError error_from_exception(std::exception_ptr ex, const std::string& what);

// Starts `threads` threads (at least one) that each run `work` once, and
// waits until all have ended. A `work` that throws records the exception in
// `errors` (named by `what`, as error_from_exception does). A thread that
// cannot be started records an error too; the threads already running go on
// and see it through `errors`.
void run_workers(uint64_t threads, const std::function<void()>& work, FirstError& errors,
                 const std::string& what);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_WORKERS_H_
