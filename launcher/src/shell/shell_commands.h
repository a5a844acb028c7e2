// The shell's own commands that the command allow-list grants, carried out
// on GTK 3 / WebKitGTK: the window, web-view and application getters, the
// path helpers, the page's own events, and a refusal naming the command
// for what this shell does not have (menus, tray, images; see
// shell_answers.h). The answers' shapes are in shell_answers.h; this file
// only reads the window system. The dialogs stay with the shell.
//
// Window and web-view commands act on the window named by the optional
// argument "label", else on the calling window. internal_toggle_maximize
// maximizes or restores a resizable window; internal_toggle_devtools opens
// or closes the web inspector where developer tools are on, and is refused
// otherwise. The setters are not granted and never reach this file.
//
// Thread: main thread.
#ifndef LAUNCHER_SHELL_SHELL_COMMANDS_H_
#define LAUNCHER_SHELL_SHELL_COMMANDS_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/src/config/app_context.h"
#include "launcher/src/shell/command_bridge.h"
#include "launcher/src/shell/shell_answers.h"

namespace launcher {

// One of the shell's windows; the shell keeps it alive during the call.
struct ShellWindowRef {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// What a shell command sees of the shell.
struct ShellCall {
  const AppContext* app = nullptr;
  std::string caller;                   // the calling window's label
  std::vector<ShellWindowRef> windows;  // every window, the caller's included
  bool devtools = false;
  // Hands an event to the pages of the target window, or of every window
  // without a target.
  std::function<void(const EmitRequest&)> send_event;
};

// Answers one granted shell command (a "plugin:..." key) other than the
// dialogs. `reply` is answered before this returns.
void answer_shell_command(const ShellCall& call, const std::string& command,
                          const std::string& args_json, CommandReply reply);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_SHELL_COMMANDS_H_
