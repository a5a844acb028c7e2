// The script the shell puts into every page it serves: it defines one
// frozen global object, window.__BRACKENHUE__, with
//   invoke(command, args)  a promise of the command's JSON answer, rejected
//                          with the command's plain error text;
//   listen(event, handler) a promise of an unlisten function; the handler
//                          gets {event, id, payload} with the event's JSON;
//   open(options)          the folder/file picker (dialog open);
//   ask(message, options)  a two-button question (dialog message), true
//                          when the OK button was chosen.
// Calls travel through the script message handler kBridgeHandlerName as
// {command, args: JSON text}; the shell replies {ok, json} or {ok, error}.
// Events arrive through window.__BRACKENHUE_IPC__.deliver(name, json), the
// JSON parsed by the page: nothing the host sends is ever script text.
//
// Thread: immutable text. No GTK here, so the configuration can carry it.
#ifndef LAUNCHER_SHELL_BRIDGE_SCRIPT_H_
#define LAUNCHER_SHELL_BRIDGE_SCRIPT_H_

#include <string_view>

namespace launcher {

inline constexpr std::string_view kBridgeHandlerName = "brackenhue";

std::string_view bridge_script();

}  // namespace launcher

#endif  // LAUNCHER_SHELL_BRIDGE_SCRIPT_H_
