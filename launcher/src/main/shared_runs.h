// One command's blocking work, asked for by many calls and run once at a
// time. A call that comes while a run is under way holds no thread: it
// waits in a list. When the run ends, the calls that asked for the same
// thing (an equal key: what the answer depends on, taken when the call
// came and when the run began) share its answer; the others are answered
// by the next run, which serves every call still waiting. A run that
// began after a call came always answers it, whatever the keys.
//
// So a store that stops answering keeps one thread busy however often the
// page asks, and the page gets its answers as soon as that one run ends.
//
// Thread: request() and active() from any thread. Runs are handed to
// `launch`, which runs them on a thread of its own choosing; the answers
// are given on that thread with no lock held. The object must outlive
// every run it launched: its owner ends the threads that run them first.
// Calls still waiting when it goes are answered "the command gave no
// answer" (CommandReply).
#ifndef LAUNCHER_MAIN_SHARED_RUNS_H_
#define LAUNCHER_MAIN_SHARED_RUNS_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

class SharedRuns {
 public:
  // A command's JSON answer (JSON text) or the text the page shows.
  using Answer = quarvelle::Expected<std::string, std::string>;
  // What one run answers, and the key of what it ran with.
  struct Outcome {
    std::string key;
    Answer answer;
  };
  // Runs a task on some thread; false, with the task dropped, when no
  // thread can take it.
  using Launch = std::function<bool(std::function<void()>)>;

  // `command` names the work in the texts of its failures: a run that
  // throws answers "{command} failed: {what}", a run that cannot be
  // launched "{command} could not start: no thread for its work".
  SharedRuns(std::string command, Launch launch, std::function<Outcome()> work);
  SharedRuns(const SharedRuns&) = delete;
  SharedRuns& operator=(const SharedRuns&) = delete;

  // Takes `reply` and answers it from a run, as the file comment says.
  // `key` is what the caller's answer depends on, as it is now. Launches a
  // run when none is under way.
  void request(std::string key, CommandReply reply);

  // True from the first call until the last waiting call is about to be
  // answered: a run is under way or calls are waiting for one. False
  // before the answers of a run that leaves nobody waiting go out.
  bool active() const;

 private:
  struct Waiting {
    std::string key;
    CommandReply reply;
  };

  // Launches a run; when that fails, answers everybody waiting.
  void launch_run();
  // One run on the launched thread; launches the next one when calls are
  // left waiting.
  void run();

  const std::string command_;
  const Launch launch_;
  const std::function<Outcome()> work_;

  mutable std::mutex mutex_;
  bool running_ = false;  // a run is launched and not yet ended; guarded by mutex_
  // Calls that came before the run under way began: it answers them all.
  std::vector<CommandReply> served_;  // guarded by mutex_
  // Calls that came since: they share its answer or wait for the next run.
  std::vector<Waiting> waiting_;  // guarded by mutex_
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_SHARED_RUNS_H_
