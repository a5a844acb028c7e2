// The error seam of the worker pools, for tests only: a test sees every
// error a FirstError is given, on the worker's thread, right after it was
// kept or dropped. A test of "the first error wins" can then hold a second
// worker until the first error is in place, instead of sleeping and hoping
// the first worker got there.
//
// Thread: make the watch before the workers start and end it after they
// have ended; the watcher is called from the worker threads, so possibly
// from several at once. Unwatched (the default) a record pays one relaxed
// load.
#ifndef QUARVELLE_ENGINE_WORKERS_TESTING_H_
#define QUARVELLE_ENGINE_WORKERS_TESTING_H_

#include <functional>

#include "quarvelle/src/engine/error.h"

namespace quarvelle::testing {

// While it lives, `watcher` is called after each FirstError::record with
// the error and whether it was kept. One watch at a time.
class RecordedErrorWatch {
 public:
  explicit RecordedErrorWatch(std::function<void(const UpdateError& error, bool kept)> watcher);
  ~RecordedErrorWatch();
  RecordedErrorWatch(const RecordedErrorWatch&) = delete;
  RecordedErrorWatch& operator=(const RecordedErrorWatch&) = delete;
};

}  // namespace quarvelle::testing

#endif  // QUARVELLE_ENGINE_WORKERS_TESTING_H_
