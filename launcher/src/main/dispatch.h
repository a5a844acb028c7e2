// The launcher's one entry point for the page's native calls: the eleven
// command names, their arguments, and which thread runs them.
//
// status, stop_job, start_job, launch_game, set_install_dir and set_channel
// run at once on the calling thread and are answered before
// dispatch_command returns. display_status, set_display and check_update run
// their work in the dispatcher's pool for blocking work, which has at most
// kBlockingWorkers threads; calls beyond them wait their turn.
// launcher_update_check and launcher_update_install wait on the publisher's
// server for as long as it takes, so they stay out of that pool: each of
// the two runs on a thread of its own, beside any other command.
//
// Update checks run one at a time and take at most one thread of the pool
// however often the page asks (SharedRuns): a check asked for while one
// runs waits without a thread and shares its answer when the settings it
// depends on (store, channel, channel choice, install folder) are those the
// running one used and no job has started since that one began (the job
// may have changed the install it read); else the next check answers it.
// Likewise a launcher_update_check or launcher_update_install asked for
// while one of the same name runs shares its answer.
//
// The commands built elsewhere are reached through CommandRoutes; a route
// left empty answers "{command} is not available in this build yet".
//
// check_update refuses while a job runs; a job may start while a check
// runs (against a slow store a check takes minutes). Both may finish an
// interrupted commit in the install folder: the folder's lock keeps the
// two replays apart (the check holds it for its replay, the job for its
// whole run, each waiting for the other), and the check's answer that
// comes during or after the job is a late answer like any other.
//
// Thread: dispatch_command from any thread (the shell calls it on the main
// thread). The dispatcher must outlive every call it was given; its
// destructor waits for the work under way on its threads.
#ifndef LAUNCHER_MAIN_DISPATCH_H_
#define LAUNCHER_MAIN_DISPATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "launcher/src/display/choice.h"
#include "launcher/src/main/app_state.h"
#include "launcher/src/main/blocking_pool.h"
#include "launcher/src/main/commands.h"
#include "launcher/src/main/shared_runs.h"
#include "launcher/src/main/status.h"
#include "launcher/src/shell/command_bridge.h"

namespace launcher {

inline constexpr size_t kBlockingWorkers = 4;

// A command's JSON answer (JSON text) or the text the page shows.
using JsonAnswer = quarvelle::Expected<std::string, std::string>;

struct CommandRoutes {
  // Starts the job thread running the job (see commands.h).
  JobThreadStarter start_job_thread;
  // At once, on the calling thread.
  std::function<void(AppState&, const std::shared_ptr<EventSender>&, CommandReply)> launch_game;
  // Work run in the pool for blocking work.
  std::function<JsonAnswer(AppState&)> display_status;
  std::function<JsonAnswer(AppState&, const Choice&)> set_display;
  // Work run on a thread of its own for each of the two commands.
  std::function<JsonAnswer(AppState&)> launcher_update_check;
  std::function<JsonAnswer(AppState&)> launcher_update_install;
  // What status asks of the system.
  StatusHooks status_hooks = StatusHooks::real();
};

class CommandDispatcher {
 public:
  // `events` is kept by the dispatcher and handed to every job and game
  // watch it starts.
  CommandDispatcher(std::shared_ptr<AppState> state, std::shared_ptr<EventSender> events,
                    std::string user_agent, CommandRoutes routes,
                    size_t blocking_workers = kBlockingWorkers);
  ~CommandDispatcher() = default;
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Handles one call: false, with `reply` untouched, when `command` is not
  // one of the eleven names (compared exactly). Otherwise the reply is
  // taken and answered, at once or by the task. Arguments are read from the
  // JSON object `args_json` by key; a missing or mistyped argument is
  // answered with the reader's message and the command does not run.
  bool dispatch_command(const std::string& command, const std::string& args_json,
                        CommandReply& reply);

  // A shell command handler over dispatch_command; unhandled names are
  // answered "unknown command {command}".
  void handle(const std::string& command, const std::string& args_json, CommandReply reply);

  const std::shared_ptr<AppState>& state() const { return state_; }

  // Once the window has gone: asks a running job to stop (the engine stops
  // at its next chunk or file; a commit under way finishes and an uninstall
  // runs on, the journal keeping the folder sound either way) and waits up
  // to `limit` for it to end. True when no job runs any more. Threads that
  // are still at work afterwards (a job, a check's store request, the game
  // watch) keep what they use alive; the caller then ends the process.
  bool shut_down(std::chrono::milliseconds limit);

 private:
  void run_in_pool(std::string_view command, CommandReply reply,
                   std::function<void(CommandReply&)> work);
  void check_update(CommandReply reply);
  // The work of one update check.
  SharedRuns::Outcome check_once();

  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<EventSender> events_;
  const std::string user_agent_;
  const CommandRoutes routes_;
  // Orders start_job against check_update: held for start_job's checks and
  // the job's recording (AppState counts it), or for check_update's look
  // at the running job and the count (AppState::jobs) and its request.
  // Taken before the locks of the SharedRuns below, never after them.
  std::mutex checks_mutex_;
  SharedRuns checks_;
  SharedRuns launcher_update_checks_;
  SharedRuns launcher_update_installs_;
  // Last: their workers use the members above. One thread each for the
  // launcher-update commands, which keep at most one run each launched.
  BlockingPool pool_;
  BlockingPool launcher_update_check_thread_{1};
  BlockingPool launcher_update_install_thread_{1};
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_DISPATCH_H_
