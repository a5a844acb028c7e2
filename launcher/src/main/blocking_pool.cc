/*
 * Runs queued tasks on threads that are started on demand and kept until the destructor joins
 * them. Submitters and workers meet at one queue under one mutex.
 */
#include "launcher/src/main/blocking_pool.h"

#include <system_error>
#include <utility>

namespace launcher {

BlockingPool::BlockingPool(size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Moved out so that the joins happen without the lock, which each worker needs in order to see
    // `stopping_` and leave.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& t : workers) t.join();
}

bool BlockingPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // A woken worker counts as idle until it holds the lock again, so idle workers are weighed
  // against waiting tasks: with one idle and one queued, a new task gets another thread.
  if (idle_ <= queue_.size() && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) return false;  // nobody would ever run it
    }
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace launcher
