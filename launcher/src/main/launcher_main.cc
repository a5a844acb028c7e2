// The launcher's entry: builds the application context on a thread with an
// 8 MiB stack, then runs the shell with window main until it closes. A
// second start hands over to the running launcher and ends with status 0.
// When the window closes, a running job is asked to stop and given a few
// seconds; then the process ends.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "launcher/src/assets/page_assets.h"
#include "launcher/src/config/app_context.h"
#include "launcher/src/display/display_choice.h"
#include "launcher/src/display/screens_gdk.h"
#include "launcher/src/main/dispatch.h"
#include "launcher/src/main/game.h"
#include "launcher/src/main/jobs.h"
#include "launcher/src/main/settings.h"
#include "launcher/src/main/setup.h"
#include "launcher/src/main/user_agent.h"
#include "launcher/src/shell/shell.h"

#ifndef BRACKENHUE_DEVTOOLS
#define BRACKENHUE_DEVTOOLS 0
#endif

namespace launcher {
namespace {

struct ContextJob {
  std::optional<quarvelle::Expected<AppContext, std::string>> result;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result.emplace(build_app_context(page_asset_table()));
  } catch (const std::exception& e) {
    job->result.emplace(quarvelle::unexpected(std::string(e.what())));
  }
  return nullptr;
}

std::string current_folder() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// How long a job asked to stop when the window closes may take to get
// there before the process ends anyway.
constexpr std::chrono::seconds kJobStopWait{5};

// The commands built outside the dispatcher; those left empty answer that
// they are not available yet.
CommandRoutes command_routes(std::shared_ptr<ShellSender> sender) {
  CommandRoutes routes;
  routes.start_job_thread = start_job_thread;
  routes.launch_game = [](AppState& state, const std::shared_ptr<EventSender>& events,
                          CommandReply reply) {
    answer_launch_game(state, events, std::move(reply));
  };
  // The display commands run in the blocking pool and ask the main thread
  // for the screens; once the window is gone there are none.
  auto screens = [sender] {
    return list_system_screens(
        [sender](std::function<void()> task) { return sender->run_on_main(std::move(task)); });
  };
  routes.display_status = [screens](AppState& state) -> JsonAnswer {
    DisplayStatus status =
        display_status_blocking(screens(), state.current_settings().display, game_saved_dir());
    return write_display_status(status);
  };
  routes.set_display = [screens](AppState& state, const Choice& choice) -> JsonAnswer {
    auto store = [&state](const Choice& fitted) -> quarvelle::Expected<void, std::string> {
      auto saved = state.update_settings([&](Settings& s) {
        s.display = fitted;
        return true;
      });
      if (!saved.ok()) return quarvelle::unexpected(std::move(saved).error());
      return {};
    };
    auto stored = set_display_blocking(state.playing()->load(), screens(), choice, store);
    if (!stored.ok()) return quarvelle::unexpected(std::move(stored).error());
    return write_choice(*stored);
  };
  return routes;
}

int run_launcher(int argc, char** argv) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                 std::strerror(err), err);
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "the launcher's configuration is broken: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    return 101;
  }
  const AppContext& context = job.result->value();

  ShellOptions options;
  options.devtools = BRACKENHUE_DEVTOOLS != 0;
  options.hand_over.cwd = current_folder();
  for (int i = 1; i < argc; ++i) options.hand_over.args.emplace_back(argv[i]);

  // Made by the setup step, before the page's first command; lives until the
  // program ends.
  std::unique_ptr<CommandDispatcher> dispatcher;
  ShellHandlers handlers;
  handlers.setup = [&](Shell& shell) -> quarvelle::Expected<void, std::string> {
    std::string version = context.package_info.version.to_string();
    SetupHooks setup_hooks = SetupHooks::real();
    setup_hooks.start_game_watch = [](AppState& state, const std::shared_ptr<EventSender>& events,
                                      const std::filesystem::path& install_dir) {
      return start_game_watch(state.playing(), events, install_dir, nullptr, GameHooks::real());
    };
    // The jobs, the game watch and the pool keep the shell's sender, which
    // outlives the window.
    std::shared_ptr<ShellSender> sender = shell.sender();
    auto state = setup_app(context.config.identifier, version, sender, setup_hooks);
    if (!state.ok()) return quarvelle::unexpected(std::move(state).error());
    dispatcher = std::make_unique<CommandDispatcher>(std::move(state).value(), sender,
                                                     user_agent(version), command_routes(sender));
    return {};
  };
  handlers.on_command = [&](const std::string& command, const std::string& args,
                            CommandReply reply) {
    dispatcher->handle(command, args, std::move(reply));
  };
  handlers.on_second_instance = [](Shell& shell, HandOver) { on_second_instance(shell); };
  const int status = run_shell(&argc, &argv, context, std::move(handlers), options);

  // The window is gone and its sender sends nothing any more. A job still
  // running is asked to stop; the journal keeps the install folder sound if
  // it has not stopped in time.
  if (dispatcher) (void)dispatcher->shut_down(kJobStopWait);
  // Threads may still be at work (a job that did not stop in time, a
  // check's store request, the game watch): the process ends without the
  // destructors of what they may still use.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) { return launcher::run_launcher(argc, argv); }
