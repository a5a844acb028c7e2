#include "launcher/src/main/command_routes.h"

#include <memory>
#include <utility>

#include "launcher/src/display/display_choice.h"
#include "launcher/src/main/game.h"
#include "launcher/src/main/jobs.h"
#include "launcher/src/main/settings.h"

namespace launcher {

CommandRoutes launcher_command_routes(RouteSystem system) {
  CommandRoutes routes;
  routes.start_job_thread = start_job_thread;
  auto screens = [list = std::move(system.screens)] {
    return list ? list() : std::vector<ScreenRecord>();
  };
  routes.launch_game = [screens](AppState& state, const std::shared_ptr<EventSender>& events,
                                 CommandReply reply) {
    answer_launch_game(state, events, std::move(reply), screens);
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
  auto update = std::make_shared<const LauncherUpdateSetup>(std::move(system.launcher_update));
  routes.launcher_update_check = [update](AppState& state) -> JsonAnswer {
    return launcher_update_check(state, *update);
  };
  // Returns only on failure: on success the process becomes the new launcher.
  routes.launcher_update_install = [update](AppState& state) -> JsonAnswer {
    return quarvelle::unexpected(launcher_update_install(state, *update));
  };
  return routes;
}

}  // namespace launcher
