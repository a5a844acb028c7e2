#include "launcher/src/main/game.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/src/main/commands.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/game_running.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/paths/paths.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::Expected;
using quarvelle::unexpected;

constexpr auto kScanPause = std::chrono::seconds(2);

class SpawnedGame final : public StartedGame {
 public:
  explicit SpawnedGame(pid_t pid) : pid_(pid) {}
  void wait() override {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

std::vector<std::string> game_launch_args(const Choice& choice) {
  return {
      "-BrackenhueScreen=" + choice.screen_id,
      "-BrackenhueScreenIndex=" + std::to_string(choice.screen_index),
      "-BrackenhueWindow=" + std::string(window_mode_name(choice.mode)),
      "-BrackenhueResolution=" + std::to_string(choice.size.width) + "x" +
          std::to_string(choice.size.height),
  };
}

GameCommand game_command(const std::string& kind, const fs::path& install_dir,
                         const fs::path& target, std::vector<std::string> args) {
  GameCommand command;
  command.args = std::move(args);
  // Made absolute now: a relative program would otherwise be looked up from
  // the child's working folder.
  std::error_code ec;
  fs::path absolute_target = fs::absolute(target, ec);
  if (ec) absolute_target = target;
  if (kind == kMacAppKind) {
    if (fs::is_directory(absolute_target, ec)) {
      // A bundle's executable is named after the bundle.
      command.program = absolute_target / "Contents" / "MacOS" / absolute_target.stem();
    } else {
      command.program = absolute_target;
    }
  } else {
    command.program = absolute_target;
    command.working_dir = install_dir;
  }
  return command;
}

Expected<std::unique_ptr<StartedGame>, std::string> spawn_game(const GameCommand& command) {
  const std::string program = command.program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  int err = 0;
  if (command.working_dir) {
    err = posix_spawn_file_actions_addchdir_np(&actions.actions, command.working_dir->c_str());
  }
  // The game gets the standard three and none of the launcher's own files.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  SpawnAttr attr;
  sigset_t signals;
  sigemptyset(&signals);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr.attr, &signals);
  sigaddset(&signals, SIGPIPE);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr.attr, &signals);
  if (err == 0) {
    err = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = 0;
  if (err == 0)
    err = posix_spawn(&pid, program.c_str(), &actions.actions, &attr.attr, argv.data(), environ);
  if (err != 0) return unexpected(quarvelle::os_error_text(err));
  return std::unique_ptr<StartedGame>(std::make_unique<SpawnedGame>(pid));
}

GameHooks GameHooks::real() {
  GameHooks hooks;
  hooks.start = spawn_game;
  hooks.is_running = [](const fs::path& dir) { return quarvelle::is_game_running(dir); };
  hooks.pause = [] { std::this_thread::sleep_for(kScanPause); };
  hooks.run_detached = [](std::function<void()> body) -> Expected<void, std::string> {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return unexpected(std::string(e.what()));
    }
    return {};
  };
  return hooks;
}

void emit_game_event(EventSender& events, bool playing) {
  quarvelle::JsonWriter writer(quarvelle::JsonStyle::kCompact);
  writer.begin_object();
  writer.key("playing");
  writer.bool_value(playing);
  writer.end_object();
  events.emit("game", writer.take());
}

Expected<void, std::string> watch_running_game(AppState& state,
                                               const std::shared_ptr<EventSender>& events,
                                               const fs::path& install_dir) {
  return start_game_watch(state.playing(), events, install_dir, nullptr, GameHooks::real());
}

void watch_game_exit(const std::shared_ptr<std::atomic<bool>>& playing, EventSender& events,
                     const fs::path& install_dir, std::unique_ptr<StartedGame> process,
                     const GameHooks& hooks) {
  if (process) {
    process->wait();
    process.reset();
  }
  // A game that restarts itself or leaves helpers behind still counts.
  while (hooks.is_running(install_dir)) hooks.pause();
  playing->store(false);
  emit_game_event(events, false);
}

Expected<void, std::string> start_game_watch(const std::shared_ptr<std::atomic<bool>>& playing,
                                             const std::shared_ptr<EventSender>& events,
                                             const fs::path& install_dir,
                                             std::unique_ptr<StartedGame> process,
                                             const GameHooks& hooks) {
  playing->store(true);
  emit_game_event(*events, true);
  // The thread keeps its own copies: it outlives the command that started
  // it. The process moves in through a shared holder because std::function
  // must be copyable.
  auto held = std::make_shared<std::unique_ptr<StartedGame>>(std::move(process));
  auto started = hooks.run_detached([playing, events, install_dir, held, hooks] {
    watch_game_exit(playing, *events, install_dir, std::move(*held), hooks);
  });
  if (!started.ok()) {
    // Nothing would ever clear the flag otherwise.
    playing->store(false);
    emit_game_event(*events, false);
    return unexpected("could not watch the game: " + started.error());
  }
  return {};
}

Expected<void, std::string> launch_game(AppState& state, const std::shared_ptr<EventSender>& events,
                                        const GameHooks& hooks) {
  if (state.running_job()) return unexpected(std::string(kWaitForTaskText));
  if (state.playing()->load()) return unexpected(std::string(kAlreadyRunningText));

  const Settings settings = state.current_settings();
  const fs::path install_dir(settings.install_dir);
  // Started another way (from its folder, by a second launcher): a second
  // copy would share the saved data with the first. It is watched to its
  // end as a game started here, so the page shows it playing.
  if (hooks.is_running(install_dir)) {
    QV_TRY(start_game_watch(state.playing(), events, install_dir, nullptr, hooks));
    return unexpected(std::string(kAlreadyRunningText));
  }
  // Another program at work on the folder is the player's to wait for.
  auto refusal = [](const quarvelle::UpdateError& error) {
    return unexpected(error.text() == quarvelle::kFolderBusyText ? std::string(kWaitForTaskText)
                                                                 : error.text());
  };
  // Held while the game starts: another program's update or verify holds
  // it for its whole run, and an update that takes it after this start
  // finds the game running. A command answers at once: no waiting here.
  auto folder = quarvelle::lock_install_folder(install_dir, quarvelle::FolderLockWait::at_once());
  if (!folder.ok()) return refusal(folder.error());
  // Never from a half-moved build: a commit under way, or one a crash cut
  // short, is the check's to finish (its replay may hash a whole build),
  // and the player waits for it.
  auto replayed = quarvelle::recover_journal(install_dir, quarvelle::FolderLockWait::at_once());
  if (!replayed.ok()) return refusal(replayed.error());
  auto installed = quarvelle::read_installed(install_dir, quarvelle::FolderLockWait::at_once());
  if (!installed.ok()) return unexpected(installed.error().text());
  if (!installed->has_value()) return unexpected(std::string("The game is not installed"));
  const quarvelle::Launch& launch = (*installed)->second.launch;

  auto target = quarvelle::safe_join(install_dir, launch.path);
  if (!target.ok()) return unexpected(target.error().text());

  // The pick as the page shows it: a stored pick may name a screen that
  // has since gone or changed its modes.
  // Without a pick the screens are not asked for.
  std::optional<Choice> given;
  if (settings.display && hooks.screens)
    given = pending_pick_now(hooks.screens(), settings.display);
  std::vector<std::string> args;
  if (given) args = game_launch_args(*given);
  const GameCommand command = game_command(launch.kind, install_dir, *target, std::move(args));

  auto process = hooks.start(command);
  if (!process.ok()) {
    return unexpected("could not start " + quarvelle::shown_path(*target) + ": " + process.error());
  }
  QV_TRY(start_game_watch(state.playing(), events, install_dir, std::move(*process), hooks));

  if (given) {
    // Only the pick the game was given: one saved while it was starting is
    // for the next start.
    auto saved = state.update_settings([&stored = settings.display](Settings& fresh) {
      if (fresh.display != stored) return false;
      fresh.display.reset();
      return true;
    });
    if (!saved.ok()) return unexpected(saved.error());
  }
  return {};
}

void answer_launch_game(AppState& state, const std::shared_ptr<EventSender>& events,
                        CommandReply reply, std::function<std::vector<ScreenRecord>()> screens) {
  GameHooks hooks = GameHooks::real();
  hooks.screens = std::move(screens);
  reply.settle(launch_game(state, events, hooks));
}

}  // namespace launcher
