// The setup step, run once on the main thread after window main exists and
// before the page's first command: reads the settings, loads the trusted
// keys, builds AppState, and starts watching the game when it already runs
// from the install folder. Also what the launcher does when it is started a
// second time.
//
// Thread: main thread.
#ifndef LAUNCHER_MAIN_SETUP_H_
#define LAUNCHER_MAIN_SETUP_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/src/main/app_state.h"
#include "launcher/src/shell/command_bridge.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

class Shell;

struct SetupHooks {
  // The built-in trusted keys; a broken built-in key file ends the program
  // inside (quarvelle::load_trusted_keys).
  std::function<quarvelle::TrustedKeys()> trusted_keys;
  std::function<bool(const std::filesystem::path&)> is_game_running;
  // Marks the game as playing, sends the `game` event and starts the watch
  // thread for a game found already running (no started process). Empty:
  // the game is not watched and `playing` stays clear.
  std::function<quarvelle::Expected<void, std::string>(
      AppState&, const std::shared_ptr<EventSender>&, const std::filesystem::path& install_dir)>
      start_game_watch;

  // load_trusted_keys and is_game_running of the engine; no watch.
  static SetupHooks real();
};

// The setup step for the application `identifier` at `launcher_version`:
// the settings from <configuration folder>/settings.json (defaults when
// missing or not accepted; nothing is written), the trusted keys, a fresh
// AppState. Error: the configuration folder cannot be named. A failure to
// start the watch is not a setup failure (the game simply shows as not
// playing).
quarvelle::Expected<std::shared_ptr<AppState>, std::string> setup_app(
    std::string_view identifier, std::string launcher_version, std::shared_ptr<EventSender> events,
    const SetupHooks& hooks);

// The launcher's start once its context is built: the built-in trusted
// keys first (`keys`, as quarvelle::parse_built_in_trusted_keys read the
// compiled-in file), then the shell through `run_shell`, given `hooks`
// whose trusted_keys hand those keys to the setup step; answers its
// status. A broken key file ends the start here, with status 1 and its
// message on standard error, before the shell could hand this start over
// to a launcher already running: left to the setup step, such a start
// would end with status 0 and the broken build would go unreported.
int run_with_trusted_keys(quarvelle::Expected<quarvelle::TrustedKeys, std::string> keys,
                          SetupHooks hooks,
                          const std::function<int(const SetupHooks& hooks)>& run_shell);

// A second start of the launcher: brings window main to the front. The
// second start's arguments and working folder are not used.
void on_second_instance(Shell& shell);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_SETUP_H_
