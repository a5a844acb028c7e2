/*
 * Queues calls and answers them from one run at a time. A call enters waiting_; the next run to
 * begin moves it to served_ and owes it an answer, while a call that arrives during a run is
 * answered by that run if its key matches. running_ stays set across back-to-back runs, so
 * request() launches only from idle.
 */
#include "launcher/src/main/shared_runs.h"

#include <exception>
#include <utility>

namespace launcher {

SharedRuns::SharedRuns(std::string command, Launch launch, std::function<Outcome()> work)
    : command_(std::move(command)), launch_(std::move(launch)), work_(std::move(work)) {}

void SharedRuns::request(std::string key, CommandReply reply) {
  bool launch = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back({std::move(key), std::move(reply)});
    // Reading and setting running_ under one lock lets just one of several simultaneous callers
    // launch.
    launch = !running_;
    running_ = true;
  }
  if (launch) launch_run();
}

bool SharedRuns::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void SharedRuns::launch_run() {
  if (launch_([this] { run(); })) return;
  std::vector<CommandReply> unserved;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unserved = std::move(served_);
    served_.clear();
    for (Waiting& w : waiting_) unserved.push_back(std::move(w.reply));
    waiting_.clear();
    // Cleared so that the next request() tries to launch again.
    running_ = false;
  }
  for (CommandReply& r : unserved) r.fail(command_ + " could not start: no thread for its work");
}

void SharedRuns::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiting& w : waiting_) served_.push_back(std::move(w.reply));
    waiting_.clear();
  }
  // A run that throws has no key: it answers only the calls it owes.
  std::optional<std::string> key;
  Answer answer = std::string();
  try {
    Outcome outcome = work_();
    key = std::move(outcome.key);
    answer = std::move(outcome.answer);
  } catch (const std::exception& e) {
    answer = quarvelle::unexpected(command_ + " failed: " + e.what());
  } catch (...) {
    answer = quarvelle::unexpected(command_ + " failed");
  }
  std::vector<CommandReply> answered;
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answered = std::move(served_);
    served_.clear();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // With run key "stable" and stable, beta, stable waiting, two replies join this answer and
      // beta stays for the next run.
      if (key && it->key == *key) {
        answered.push_back(std::move(it->reply));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    again = !waiting_.empty();
    // Set before the replies go out, since a reply may call active() or request().
    running_ = again;
  }
  for (CommandReply& r : answered) r.settle(answer);
  if (again) launch_run();
}

}  // namespace launcher
