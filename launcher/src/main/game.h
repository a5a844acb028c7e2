// Starting the installed game and watching it until it has gone.
//
// launch_game starts the installed build's launch target with the pending
// display pick, fitted to the screens connected now as the page shows it,
// as command-line arguments, marks the game as playing, sends
// the page the `game` event {"playing": true} and leaves one watch thread
// behind. The watch waits for the started process, then asks every 2
// seconds whether any program still runs from the install folder; when none
// does it clears the playing flag and sends {"playing": false}.
//
// How the game is started here: always by its absolute path, never through
// a shell or a PATH search, with its arguments as an argument vector, so
// nothing in the settings or the manifest can change what runs. A launch
// target of kind "mac-app" is an application bundle: a folder such as
// Game.app runs its Contents/MacOS/<name without .app>, as the bundle
// layout names its executable; a regular file is run itself. Bundles start
// in the launcher's own working folder; every other kind runs the target
// itself in the install folder.
//
// Thread: launch_game runs on the thread that serves the at-once commands;
// start_game_watch may be called from any thread (the setup step calls it
// on the main thread). The watch thread holds no lock; it reads its own
// copies and writes only the shared playing flag.
#ifndef LAUNCHER_MAIN_GAME_H_
#define LAUNCHER_MAIN_GAME_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/display/choice.h"
#include "launcher/src/display/screens.h"
#include "launcher/src/main/app_state.h"
#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/format/records.h"

namespace launcher {

// The launch kind of an application bundle, compared byte for byte.
inline constexpr std::string_view kMacAppKind = "mac-app";

inline constexpr std::string_view kAlreadyRunningText = "brackenhue is already running";

// The four game arguments for a pending pick, in this order:
// -BrackenhueScreen=<id>, -BrackenhueScreenIndex=<index>,
// -BrackenhueWindow=<mode name>, -BrackenhueResolution=<width>x<height>.
std::vector<std::string> game_launch_args(const Choice& choice);

// What to run: `program` is absolute; `args` follow argv[0] (which is the
// program's path); no working folder means the launcher's own.
struct GameCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;

  friend bool operator==(const GameCommand&, const GameCommand&) = default;
};

// The command for the launch target `target` (the install folder joined with
// the manifest's launch path) of kind `kind`. Looks at the file system only
// to tell a bundle folder from a file.
GameCommand game_command(const std::string& kind, const std::filesystem::path& install_dir,
                         const std::filesystem::path& target, std::vector<std::string> args);

// A started game process. wait() blocks until the process has ended and
// reaps it (a failed wait is ignored); call it once, from any thread. A
// process destroyed without wait() is left running and unreaped.
class StartedGame {
 public:
  virtual ~StartedGame() = default;
  virtual void wait() = 0;
};

// Starts a command, or answers the operating system's error text.
using GameStarter = std::function<quarvelle::Expected<std::unique_ptr<StartedGame>, std::string>(
    const GameCommand&)>;

// Starts `command` with posix_spawn: standard input, output and error
// inherited, every other descriptor closed, signals at their defaults.
quarvelle::Expected<std::unique_ptr<StartedGame>, std::string> spawn_game(
    const GameCommand& command);

// What the game start and the watch use from the world; tests replace them.
struct GameHooks {
  GameStarter start = spawn_game;
  // Whether any program runs from the install folder.
  std::function<bool(const std::filesystem::path&)> is_running;
  // The pause between two scans (2 seconds).
  std::function<void()> pause;
  // Runs `body` on a new detached thread, or answers why it could not.
  std::function<quarvelle::Expected<void, std::string>(std::function<void()> body)> run_detached;
  // The screens connected now; empty (or unset): none known.
  std::function<std::vector<ScreenRecord>()> screens;

  // The real ones: spawn_game, quarvelle::is_game_running, a 2-second
  // sleep and a std::thread; no screens (the caller hands in its own).
  static GameHooks real();
};

// Sends the `game` event {"playing": <playing>}.
void emit_game_event(EventSender& events, bool playing);

// Sets `playing`, sends {"playing": true} and starts the watch thread with
// `process` (none for a game found already running). When the thread cannot
// be started, clears `playing` again, sends {"playing": false} and answers
// "could not watch the game: <why>"; `process` is then left running. The
// watch thread keeps `events` alive.
quarvelle::Expected<void, std::string> start_game_watch(
    const std::shared_ptr<std::atomic<bool>>& playing, const std::shared_ptr<EventSender>& events,
    const std::filesystem::path& install_dir, std::unique_ptr<StartedGame> process,
    const GameHooks& hooks);

// The setup step's watch of a game found running at start (there is no
// started process): start_game_watch with the real hooks.
quarvelle::Expected<void, std::string> watch_running_game(
    AppState& state, const std::shared_ptr<EventSender>& events,
    const std::filesystem::path& install_dir);

// The watch thread's body: waits for `process` if any, then scans until no
// program runs from `install_dir` (the first scan at once, then one per
// pause), then clears `playing` and sends {"playing": false}.
void watch_game_exit(const std::shared_ptr<std::atomic<bool>>& playing, EventSender& events,
                     const std::filesystem::path& install_dir, std::unique_ptr<StartedGame> process,
                     const GameHooks& hooks);

// The launch_game command: null on success (the caller answers "null"), or
// the failure text the page shows. See the file comment. The pending
// display pick goes to the game as display_status shows it: fitted to
// hooks.screens (pending_pick_now). A pick whose screen is not
// connected is not given (the game opens as its own settings say, which is
// what the page shows then) and stays pending. A pick the game was given
// is cleared afterwards, unless a new pick was saved meanwhile (that one
// waits for the next start). Before anything
// is started it asks hooks.is_running, the check the jobs use: a game
// already running from the install folder (started another way) is not
// started again but watched as if started here (playing set, the `game`
// event sent, the watch thread left behind), and the answer is
// kAlreadyRunningText.
quarvelle::Expected<void, std::string> launch_game(AppState& state,
                                                   const std::shared_ptr<EventSender>& events,
                                                   const GameHooks& hooks);

// launch_game with the real hooks and `screens`, answered on `reply`: null,
// or the text.
void answer_launch_game(AppState& state, const std::shared_ptr<EventSender>& events,
                        CommandReply reply, std::function<std::vector<ScreenRecord>()> screens);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_GAME_H_
