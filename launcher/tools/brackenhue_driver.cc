// brackenhue-driver: runs one of the launcher's eleven commands without a
// window, through the real dispatcher and AppState (the settings from HOME,
// as the launcher reads them). For tests and for trying the host by hand;
// never shipped.
//
//   brackenhue-driver [--updater-endpoint URL] [--updater-pubkey BASE64]
//                     [--bundle DIR] COMMAND [ARGS_JSON]
//
// Prints the answer as JSON on stdout, or "error: " and the failure text on
// stderr and exits 1; a usage error prints the usage on stderr and exits 2.
// Events go to stderr as JSON lines {"event": NAME, "payload": VALUE}.
// start_job waits for the job's job-done event (SIGINT asks the job to
// stop, as stop_job does). There is no window system: display_status sees
// no screens. --bundle names the folder taken as the running bundle
// (default: this program's folder); the updater options replace the
// compiled-in feed addresses (each --updater-endpoint adds one) and key. A
// launcher_update_install that succeeds ends by running the new bundle's
// brackenhue in this process, with this program's arguments.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/config/shell_config.h"
#include "launcher/src/main/command_routes.h"
#include "launcher/src/main/dispatch.h"
#include "launcher/src/main/game.h"
#include "launcher/src/main/setup.h"
#include "launcher/src/main/status.h"
#include "launcher/src/main/user_agent.h"
#include "launcher/src/self_update/restart.h"
#include "launcher/src/self_update/work_folder.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: brackenhue-driver [options] COMMAND [ARGS_JSON]\n"
    "\n"
    "Runs one launcher command (status, display_status, set_display, check_update,\n"
    "start_job, stop_job, launch_game, set_channel, set_install_dir,\n"
    "launcher_update_check, launcher_update_install) with the settings under HOME.\n"
    "ARGS_JSON is the command's arguments object (default {}), e.g. '{\"job\":\"verify\"}'.\n"
    "\n"
    "options:\n"
    "  --updater-endpoint URL   a launcher update feed address (repeatable; replaces\n"
    "                           the built-in one)\n"
    "  --updater-pubkey BASE64  the update signer's key (replaces the built-in one)\n"
    "  --bundle DIR             the folder taken as the running launcher bundle\n"
    "                           (default: this program's folder)\n";

// The running job's cancel flag, for SIGINT.
std::atomic<quarvelle::CancelFlag*> g_cancel{nullptr};
static_assert(std::atomic<quarvelle::CancelFlag*>::is_always_lock_free);

void on_sigint(int) {
  if (quarvelle::CancelFlag* flag = g_cancel.load()) flag->store(true);
}

// Writes each event as one line on stderr and notes job-done.
class PrintedEvents final : public EventSender {
 public:
  void emit(const std::string& event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = quarvelle::json_quote(event);
    std::fprintf(stderr, "{\"event\":%s,\"payload\":%s}\n", name.c_str(), payload_json.c_str());
    std::fflush(stderr);
    if (event == "job-done") {
      job_done_ = true;
      cv_.notify_all();
    }
  }

  void wait_for_job_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return job_done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool job_done_ = false;  // guarded by mutex_
};

struct Options {
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey;
  std::optional<fs::path> bundle;
  std::string command;
  std::string args_json = "{}";
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (a == "--updater-endpoint") {
      if (!o.endpoints) o.endpoints.emplace();
      o.endpoints->push_back(value);
    } else if (a == "--updater-pubkey") {
      o.pubkey = value;
    } else if (a == "--bundle") {
      o.bundle = value;
    } else {
      return std::nullopt;
    }
  }
  if (i >= argc) return std::nullopt;
  o.command = argv[i++];
  if (i < argc) o.args_json = argv[i++];
  if (i < argc) return std::nullopt;
  return o;
}

int run(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const ShellConfig config = launcher_shell_config();
  std::vector<std::string> args(argv + 1, argv + argc);

  auto events = std::make_shared<PrintedEvents>();
  // The launcher's own setup step: a game found running is watched, so the
  // commands see it playing.
  SetupHooks setup_hooks = SetupHooks::real();
  setup_hooks.start_game_watch = watch_running_game;
  auto state = setup_app(config.identifier, config.version, events, setup_hooks);
  if (!state.ok()) {
    std::fprintf(stderr, "error: %s\n", state.error().c_str());
    return kExitError;
  }
  g_cancel.store((*state)->cancel_flag().get());
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  RouteSystem system;
  LauncherUpdateSetup& update = system.launcher_update;
  update.endpoints = options->endpoints.value_or(config.updater.endpoints);
  update.pubkey = options->pubkey.value_or(config.updater.pubkey);
  update.executable_path = StatusHooks::real().executable_path;
  // None: launcher_update_install takes the executable's folder.
  update.bundle = options->bundle;
  update.restart = [args](const fs::path& exe) { return exec_launcher(exe, args); };
  update.options.work_notes = work_folder_notes((*state)->settings_path().parent_path());
  // As the launcher does at its start.
  remove_leftover_update_folders(update);

  auto dispatcher = std::make_unique<CommandDispatcher>(std::move(state).value(), events,
                                                        user_agent(config.version),
                                                        launcher_command_routes(std::move(system)));
  AwaitedReply answer;
  dispatcher->handle(options->command, options->args_json, answer.reply());
  auto [ok, text] = answer.wait();
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return kExitError;
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  if (options->command == "start_job") events->wait_for_job_done();
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  int code = launcher::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // A job's or the game watch's detached thread may still be ending: leave
  // without running destructors under it.
  _exit(code);
}
