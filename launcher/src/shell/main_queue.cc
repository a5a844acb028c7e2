#include "launcher/src/shell/main_queue.h"

#include <utility>

namespace launcher {

struct MainQueue::State {
  GMainContext* context = nullptr;
  std::mutex mu;
  std::deque<Task> tasks;  // guarded by mu
  bool scheduled = false;  // guarded by mu: a drain source is attached
  bool closed = false;     // guarded by mu: the queue was destroyed

  ~State() {
    if (context) g_main_context_unref(context);
  }
};

MainQueue::MainQueue(GMainContext* context) : state_(std::make_shared<State>()) {
  state_->context = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
}

MainQueue::~MainQueue() { close(); }

void MainQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->tasks);
  }
}

bool MainQueue::post(Task task) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return false;
    state_->tasks.push_back(std::move(task));
    if (!state_->scheduled) {
      state_->scheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return true;
  // The source holds a reference to the state, so a drain attached just
  // before the queue is destroyed still finds it (and runs nothing).
  auto* hold = new std::shared_ptr<State>(state_);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::drain, hold,
                        [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
  g_source_attach(source, (*hold)->context);
  g_source_unref(source);
  return true;
}

gboolean MainQueue::drain(gpointer data) {
  State& s = **static_cast<std::shared_ptr<State>*>(data);
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.tasks.empty() || s.closed) {
        s.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task must not throw; if one runs out of memory the rest still run.
    }
  }
}

}  // namespace launcher
