// Work handed to the main thread in the order it was handed over. Replies
// to the page and events to the page both pass through one queue, so an
// event sent after a reply reaches the page after it, whichever threads
// sent them.
//
// Thread: post() from any thread; the tasks run on the thread that runs the
// GLib main context given at construction (the default: the main loop);
// close() and the destructor on that thread.
#ifndef LAUNCHER_SHELL_MAIN_QUEUE_H_
#define LAUNCHER_SHELL_MAIN_QUEUE_H_

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace launcher {

class MainQueue {
 public:
  using Task = std::function<void()>;

  explicit MainQueue(GMainContext* context = nullptr);
  // Closes the queue.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `task`; it runs on the main context after every task posted
  // before it. A task must not throw. False once the queue is closed: the
  // task is then dropped (destroyed on the calling thread).
  bool post(Task task);

  // From now on nothing runs: the tasks still queued are dropped (destroyed
  // here) and later posts are refused. On the main context's thread, so
  // that no task is running meanwhile.
  void close();

 private:
  struct State;
  static gboolean drain(gpointer state);
  std::shared_ptr<State> state_;
};

// Shares `object` among threads, for what may be let go on the queue's
// thread only (WebKit's objects). Whichever thread drops the last copy, a
// task on `queue` deletes it; once the queue is closed (the window is gone,
// the process ends) it is kept.
template <typename T>
std::shared_ptr<T> share_let_go_on(const std::weak_ptr<MainQueue>& queue,
                                   std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [queue](T* p) {
    try {
      if (std::shared_ptr<MainQueue> q = queue.lock()) q->post([p] { delete p; });
    } catch (...) {
      // Out of memory: kept, as once the queue is closed.
    }
  });
}

}  // namespace launcher

#endif  // LAUNCHER_SHELL_MAIN_QUEUE_H_
