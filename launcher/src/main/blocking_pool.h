// The pool for blocking work: a few worker threads that run the
// asynchronous commands' work (store requests, the screens, the settings
// file) away from the main thread. At most `max_workers` threads; a worker
// is made when work is queued and no worker is idle, and stays until the
// pool goes away. Work beyond the workers waits in order.
//
// Thread: submit() from any thread. The destructor drops work not yet
// started and waits for the work under way (a store request ends within its
// timeouts); it must not run on a worker.
#ifndef LAUNCHER_MAIN_BLOCKING_POOL_H_
#define LAUNCHER_MAIN_BLOCKING_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace launcher {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_workers);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task` (which must not throw). False, with `task` dropped, when
  // no worker exists and none can be made.
  bool submit(std::function<void()> task);

 private:
  void work();

  const size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  size_t idle_ = 0;                          // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> workers_;         // guarded by mutex_
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_BLOCKING_POOL_H_
