// Progress reports and the cancel flag shared by the engine's long
// operations (download, assembly, apply, verify).
//
// Thread: the engine calls the progress callback from the thread of the
// operation and from its workers: during a download from every download
// worker at once, so the callback must allow concurrent calls; during an
// assembly from the assembly workers one at a time, under the assembly's
// lock for its reports (which keeps their counts in order), so the callback
// must not wait for the engine. The download holds no lock of its own while
// it calls it. The cancel flag is only read by the engine, with relaxed
// loads; the caller sets it to ask for a stop.
#ifndef QUARVELLE_ENGINE_PROGRESS_H_
#define QUARVELLE_ENGINE_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quarvelle {

enum class Phase {
  kDownloading = 0,
  kAssembling = 1,
  kCommitting = 2,
  kVerifying = 3,
  kRemoving = 4,
};

// "downloading", "assembling", "committing", "verifying", "removing".
const char* phase_name(Phase phase);

struct Progress {
  Phase phase = Phase::kDownloading;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t items_done = 0;
  uint64_t items_total = 0;
  std::string detail;

  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFn = std::function<void(Progress)>;
using CancelFlag = std::atomic<bool>;

inline bool is_cancelled(const CancelFlag& cancel) {
  return cancel.load(std::memory_order_relaxed);
}

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_PROGRESS_H_
