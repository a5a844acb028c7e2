// The launcher's one entry point for the page's native calls: the eleven
// command names, their arguments, and which thread runs them.
//
// status, stop_job, start_job, launch_game, set_install_dir and set_channel
// run at once on the calling thread and are answered before
// dispatch_command returns. display_status, set_display and check_update run
// their work in the dispatcher's pool for blocking work;
// launcher_update_check and launcher_update_install run in the same pool
// (the launcher has no separate async runtime). The pool has at most
// kBlockingWorkers threads; calls beyond them wait their turn.
//
// The commands built elsewhere are reached through CommandRoutes; a route
// left empty answers "{command} is not available in this build yet".
//
// An update check and a job may both finish an interrupted commit in the
// install folder, so no two of them run together: check_update refuses
// while a job runs, start_job refuses while a check is under way
// (kCheckRunningText), and a check waits for the check before it.
//
// Thread: dispatch_command from any thread (the shell calls it on the main
// thread). The dispatcher must outlive every call it was given; its
// destructor waits for the pool's work under way.
#ifndef LAUNCHER_MAIN_DISPATCH_H_
#define LAUNCHER_MAIN_DISPATCH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "launcher/src/display/choice.h"
#include "launcher/src/main/app_state.h"
#include "launcher/src/main/blocking_pool.h"
#include "launcher/src/main/commands.h"
#include "launcher/src/main/status.h"
#include "launcher/src/shell/command_bridge.h"

namespace launcher {

inline constexpr size_t kBlockingWorkers = 4;

inline constexpr std::string_view kCheckRunningText = "Wait for the update check to finish";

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
  // Tasks, run in the pool; they answer the reply when done.
  std::function<void(AppState&, CommandReply)> launcher_update_check;
  std::function<void(AppState&, CommandReply)> launcher_update_install;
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
  // Ends one check's registration, once.
  void end_check(std::atomic<bool>& open);

  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<EventSender> events_;
  const std::string user_agent_;
  const CommandRoutes routes_;
  // Orders start_job against check_update: held for the running-job check
  // and the job's recording, or the check's registration.
  std::mutex checks_mutex_;
  int checks_running_ = 0;  // guarded by checks_mutex_
  // Held by a check's work while it runs, so that checks run one at a time.
  // Never taken with checks_mutex_ held.
  std::mutex check_run_mutex_;
  BlockingPool pool_;  // last: its workers use the members above
};

}  // namespace launcher

#endif  // LAUNCHER_MAIN_DISPATCH_H_
