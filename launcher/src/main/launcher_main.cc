// The launcher's entry: builds the application context on a thread with an
// 8 MiB stack, reads the built-in trusted keys, then runs the shell with
// window main until it closes. A second start hands over to the running
// launcher and ends with status 0; one whose built-in keys are broken ends
// with their message (status 1) before it could hand over.
//
// Built a second time for the tests only (BRACKENHUE_TEST_WINDOW, program
// launcher_test_window): the same launcher, drivable by WebDriver, under
// its own identifier, trusting the keys of the file given with
// --trusted-keys FILE (a store a test publishes at run time), its
// single-instance files in --instance-folder DIR. The launcher itself has
// none of this.
//
// When the window closes, a running job and a launcher install under way
// are asked to stop and given a few seconds; then the process ends.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/assets/page_assets.h"
#include "launcher/src/config/app_context.h"
#include "launcher/src/display/screens_gdk.h"
#include "launcher/src/main/command_routes.h"
#include "launcher/src/main/dispatch.h"
#include "launcher/src/main/game.h"
#include "launcher/src/main/setup.h"
#include "launcher/src/main/status.h"
#include "launcher/src/main/user_agent.h"
#include "launcher/src/self_update/restart.h"
#include "launcher/src/self_update/work_folder.h"
#include "launcher/src/shell/shell.h"

#ifndef BRACKENHUE_DEVTOOLS
#define BRACKENHUE_DEVTOOLS 0
#endif
#ifndef BRACKENHUE_TEST_WINDOW
#define BRACKENHUE_TEST_WINDOW 0
#endif
#include "quarvelle/src/keys/trusted_keys.h"
#if BRACKENHUE_TEST_WINDOW
#include "quarvelle/src/engine/fs_ops.h"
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

// The launcher-update commands with the compiled-in feed and key. The
// restart lets go of the single-instance lock and socket on the main thread
// (the new launcher would otherwise hand over to this one and end) and
// becomes the new launcher there, with this start's arguments.
LauncherUpdateSetup launcher_update_setup(const AppContext& context, Shell& shell,
                                          const std::shared_ptr<ShellSender>& sender,
                                          std::vector<std::string> args,
                                          std::shared_ptr<LauncherInstalls> installs) {
  LauncherUpdateSetup setup;
  setup.installs = std::move(installs);
  setup.endpoints = context.config.updater.endpoints;
  setup.pubkey = context.config.updater.pubkey;
  setup.executable_path = StatusHooks::real().executable_path;
  setup.restart = restart_through_main_thread(
      [sender](std::function<void()> task) { sender->run_on_main(std::move(task)); },
      [&shell] { shell.release_single_instance(); }, std::move(args));
  return setup;
}

// The window and its commands until the window closes; the setup step
// gets `setup_hooks`. A second start hands over to the running launcher in
// run_shell and ends there.
int run_window(int argc, char** argv, const AppContext& context, const ShellOptions& options,
               SetupHooks setup_hooks) {
  // A restart after a launcher update starts the new launcher with these.
  const std::vector<std::string> args = options.hand_over.args;

  // Made by the setup step, before the page's first command; lives until the
  // program ends.
  std::unique_ptr<CommandDispatcher> dispatcher;
  // The launcher's own installs, stopped when the window closes.
  auto installs = std::make_shared<LauncherInstalls>();
  // Whose leftover work folders the page's first command removes; main
  // thread only.
  std::optional<LauncherUpdateSetup> leftovers;
  // That removal; stopped and joined once the window is gone.
  LeftoverRemoval leftover_removal;
  ShellHandlers handlers;
  handlers.setup = [&](Shell& shell) -> quarvelle::Expected<void, std::string> {
    std::string version = context.package_info.version.to_string();
    setup_hooks.start_game_watch = watch_running_game;
    // The jobs, the game watch and the pool keep the shell's sender, which
    // outlives the window.
    std::shared_ptr<ShellSender> sender = shell.sender();
    auto state = setup_app(context.config.identifier, version, sender, setup_hooks);
    if (!state.ok()) return quarvelle::unexpected(std::move(state).error());
    RouteSystem system;
    // The display commands run in the blocking pool and ask the main thread
    // for the screens; once the window is gone there are none.
    system.screens = [sender] {
      return list_system_screens(
          [sender](std::function<void()> task) { return sender->run_on_main(std::move(task)); });
    };
    system.launcher_update = launcher_update_setup(context, shell, sender, args, installs);
    system.launcher_update.options.work_notes =
        work_folder_notes((*state)->settings_path().parent_path());
    leftovers = system.launcher_update;
    dispatcher =
        std::make_unique<CommandDispatcher>(std::move(state).value(), sender, user_agent(version),
                                            launcher_command_routes(std::move(system)));
    return {};
  };
  handlers.on_command = [&](const std::string& command, const std::string& args,
                            CommandReply reply) {
    // The page's first command: it has loaded and shows. Work folders left
    // by earlier installs go now, on a thread of their own.
    if (leftovers) {
      leftover_removal.start(*leftovers);
      leftovers.reset();
    }
    dispatcher->handle(command, args, std::move(reply));
  };
  handlers.on_second_instance = [](Shell& shell, HandOver) { on_second_instance(shell); };
  const int status = run_shell(&argc, &argv, context, std::move(handlers), options);

  // The window is gone and its sender sends nothing any more. A launcher
  // install under way is asked to stop, which removes its work folder (one
  // that did not get there in time is removed at the next start); so is a
  // running job, whose journal keeps the install folder sound if it has not
  // stopped in time.
  installs->stop();
  leftover_removal.stop();
  if (dispatcher) (void)dispatcher->shut_down(kJobStopWait);
  (void)installs->wait(kJobStopWait);
  // Threads may still be at work (a job that did not stop in time, a
  // check's store request, the game watch): the process ends without the
  // destructors of what they may still use.
  std::fflush(nullptr);
  std::_Exit(status);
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
  AppContext& context = job.result->value();

  ShellOptions options;
  options.devtools = BRACKENHUE_DEVTOOLS != 0;
  options.hand_over.cwd = current_folder();
#if BRACKENHUE_TEST_WINDOW
  options.automation = true;
  context.config.identifier += ".test";
  std::string keys_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trusted-keys" && i + 1 < argc) {
      keys_file = argv[++i];
    } else if (a == "--instance-folder" && i + 1 < argc) {
      options.instance_folder = argv[++i];
    } else {
      options.hand_over.args.push_back(a);
    }
  }
  auto keys = quarvelle::read_file(keys_file);
  if (!keys.ok()) {
    std::fprintf(stderr, "--trusted-keys FILE: %s\n", keys.error().text().c_str());
    return 2;
  }
  auto trusted = quarvelle::parse_trusted_keys(*keys);
#else
  for (int i = 1; i < argc; ++i) options.hand_over.args.emplace_back(argv[i]);
  auto trusted = quarvelle::parse_built_in_trusted_keys(quarvelle::embedded_trusted_keys(),
                                                        quarvelle::embedded_trusted_keys_source());
#endif
  // The keys before the shell, whose hand-over to a running launcher would
  // end this start before its setup step.
  return run_with_trusted_keys(
      std::move(trusted), SetupHooks::real(),
      [&](const SetupHooks& hooks) { return run_window(argc, argv, context, options, hooks); });
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) { return launcher::run_launcher(argc, argv); }
