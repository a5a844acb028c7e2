// The commands built outside the dispatcher, wired to the real system: the
// job thread, the game start, the display commands over a list of screens,
// and the two launcher-update commands. No GTK here: the launcher hands in
// the screens of its window system, the headless driver none.
//
// Thread: the routes run where the dispatcher runs them (see dispatch.h);
// `screens` is called from the pool for blocking work and, for the game
// start, on the thread that calls the dispatcher (the window's main thread);
// the launcher-update routes run on threads of their own.
#ifndef LAUNCHER_MAIN_COMMAND_ROUTES_H_
#define LAUNCHER_MAIN_COMMAND_ROUTES_H_

#include <functional>
#include <vector>

#include "launcher/src/display/screens.h"
#include "launcher/src/main/dispatch.h"
#include "launcher/src/self_update/launcher_update.h"

namespace launcher {

struct RouteSystem {
  // The connected screens; empty when there is no window system.
  std::function<std::vector<ScreenRecord>()> screens;
  LauncherUpdateSetup launcher_update;
};

CommandRoutes launcher_command_routes(RouteSystem system);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_COMMAND_ROUTES_H_
