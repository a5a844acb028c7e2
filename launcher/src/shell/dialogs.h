// The native dialogs behind the page's open and ask: a folder or file
// picker (GtkFileChooserNative) and a message box with one or two buttons.
//
// Thread: main thread. The dialogs are not blocking: the reply is answered
// when the player closes the dialog.
#ifndef LAUNCHER_SHELL_DIALOGS_H_
#define LAUNCHER_SHELL_DIALOGS_H_

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <string>

#include "launcher/src/shell/command_bridge.h"

namespace launcher {

// Arguments (JSON object): directory (bool), multiple (bool), defaultPath,
// title. Answers the chosen path (an array of paths when multiple), or null
// when cancelled; a path that is not UTF-8 is refused (picked_paths.h).
// The picker opens in defaultPath or its nearest existing parent, looked
// for off the main thread and waited for at most two seconds.
void show_open_dialog(GtkWindow* parent, JSCContext* json, const std::string& args_json,
                      CommandReply reply);

// Arguments (JSON object): message, title, kind ("info", "warning",
// "error"), okLabel, cancelLabel (no cancel label: one button). Answers true
// when the OK button was chosen, else false. Enter chooses OK, except in a
// warning or error with a cancel button, where it chooses cancel.
void show_message_dialog(GtkWindow* parent, JSCContext* json, const std::string& args_json,
                         CommandReply reply);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_DIALOGS_H_
