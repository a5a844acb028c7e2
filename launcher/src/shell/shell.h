// The launcher's desktop shell on GTK 3 and WebKitGTK 4.1: window `main`
// showing the page served from the compiled-in asset table through the
// custom scheme brackenhue://localhost, the bridge between the page and the
// launcher's commands, the native dialogs, and the single-instance
// hand-over. Nothing is served from the file system or a network port.
//
// Thread: run_shell() runs on the main thread and returns when the window
// has closed. A thread that may outlive the window keeps Shell::sender(),
// which stays valid as long as it is held and does nothing once the window
// is gone. Shell::emit may be called from any thread until run_shell()
// returns; everything else on the main thread.
#ifndef LAUNCHER_SHELL_SHELL_H_
#define LAUNCHER_SHELL_SHELL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/config/app_context.h"
#include "launcher/src/shell/command_bridge.h"
#include "launcher/src/shell/single_instance.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// The page origin: the custom scheme and its one host.
inline constexpr std::string_view kPageScheme = "brackenhue";
inline constexpr std::string_view kPageOrigin = "brackenhue://localhost";

struct ShellOptions {
  // Lets WebKit's WebDriver drive the window (WebKitWebDriver starts the
  // program with WEBKIT_INSPECTOR_SERVER set). Test programs only: the
  // launcher itself never sets it, and without it or developer tools the
  // shell clears WebKit's inspector variables before WebKit starts.
  bool automation = false;
  // The web view's developer tools and context menu.
  bool devtools = false;
  // A path of the asset table to open instead of the window's configured
  // url (test pages).
  std::string start_path;
  // Where the single-instance files live; empty: the default private folder.
  std::string instance_folder;
  // This start's arguments and working folder, handed over by a second start.
  HandOver hand_over;
};

// What the host's threads keep of the shell: events to the page and work for
// the main thread. It lives as long as its last holder, so a job, a game
// watch or a pool worker may outlive the window; once the window is gone
// (before run_shell returns) emit drops the event and run_on_main refuses.
//
// Thread: any thread.
class ShellSender : public EventSender {
 public:
  // Runs `task` on the main thread, in order with replies and events.
  // False, with `task` dropped on the calling thread, once the window is
  // gone.
  virtual bool run_on_main(std::function<void()> task) = 0;
};

class Shell : public EventSender {
 public:
  // Any thread: the sender that threads keep (see ShellSender).
  virtual std::shared_ptr<ShellSender> sender() = 0;
  // Any thread, until run_shell returns: the sender's emit.
  void emit(const std::string& event, std::string payload_json) override = 0;
  // Main thread: unminimizes the window of `label` and gives it the focus;
  // false when there is no such window.
  virtual bool present(std::string_view label) = 0;
  // Main thread: lets go of the single-instance lock and socket, so that a
  // new launcher started in this one's place does not hand over to it.
  // Later starts no longer reach this launcher.
  virtual void release_single_instance() = 0;
};

struct ShellHandlers {
  // The launcher's own commands (shell commands never reach it). Called on
  // the main thread; the reply may be answered later from any thread.
  CommandHandler on_command;
  // Runs once on the main thread after window main exists and before any
  // command of the page is served; an error ends the program.
  std::function<quarvelle::Expected<void, std::string>(Shell&)> setup;
  // A second start handed over; default: present window main.
  std::function<void(Shell&, HandOver)> on_second_instance;
};

// Runs the shell with `context` until window main closes. Returns the
// process exit status: 0 after the window closed or when this start handed
// over to a running launcher; 1 when the window cannot start, the setup
// step fails, or this start can neither become the one launcher nor hand
// over to the running one (the message goes to standard error; no window
// opens).
int run_shell(int* argc, char*** argv, const AppContext& context, ShellHandlers handlers,
              const ShellOptions& options);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_SHELL_H_
