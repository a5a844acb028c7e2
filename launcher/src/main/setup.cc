/*
 * Builds the AppState the shell works with from the stored settings, the trusted keys and the
 * hooks. run_with_trusted_keys checks the keys first and plants them in the hooks, from which
 * setup_app takes them. A start that finds the game running can also begin a watch on it.
 */
#include "launcher/src/main/setup.h"

#include <cstdio>
#include <utility>

#include "launcher/src/config/shell_config.h"
#include "launcher/src/main/settings.h"
#include "launcher/src/shell/shell.h"
#include "quarvelle/src/engine/game_running.h"

namespace launcher {

SetupHooks SetupHooks::real() {
  SetupHooks hooks;
  hooks.trusted_keys = [] { return quarvelle::load_trusted_keys(); };
  hooks.is_game_running = [](const std::filesystem::path& dir) {
    return quarvelle::is_game_running(dir);
  };
  return hooks;
}

quarvelle::Expected<std::shared_ptr<AppState>, std::string> setup_app(
    std::string_view identifier, std::string launcher_version, std::shared_ptr<EventSender> events,
    const SetupHooks& hooks) {
  auto folder = config_dir(identifier);
  if (!folder.ok()) return quarvelle::unexpected(std::move(folder).error());
  std::filesystem::path settings_path = settings_path_in(*folder);
  Settings settings = load_settings(settings_path);
  std::filesystem::path install_dir(settings.install_dir);
  // install_dir was copied out above because settings is moved from here. trusted_keys is called
  // untested, so that hook must be set.
  auto state = std::make_shared<AppState>(std::move(settings_path), std::move(launcher_version),
                                          std::move(settings), hooks.trusted_keys());
  // real() leaves start_game_watch empty; testing it first then skips the look for a running game.
  if (hooks.start_game_watch && hooks.is_game_running && hooks.is_game_running(install_dir)) {
    // The page is not listening yet; its first status shows `playing`.
    (void)hooks.start_game_watch(*state, events, install_dir);
  }
  return state;
}

int run_with_trusted_keys(quarvelle::Expected<quarvelle::TrustedKeys, std::string> keys,
                          SetupHooks hooks,
                          const std::function<int(const SetupHooks& hooks)>& run_shell) {
  if (!keys.ok()) {
    std::fprintf(stderr, "%s\n", keys.error().c_str());
    return 1;
  }
  // Replaces the hook that came in; every call returns a copy, so it can be asked repeatedly.
  hooks.trusted_keys = [keys = std::move(keys).value()] { return keys; };
  return run_shell(hooks);
}

void on_second_instance(Shell& shell) { (void)shell.present(kMainWindowLabel); }

}  // namespace launcher
