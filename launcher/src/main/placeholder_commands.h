// The launcher's command handler until the host's commands are built: it
// knows the eleven command names the page calls and answers each with a
// plain text saying it is not available yet.
//
// Thread: any; answers at once.
#ifndef LAUNCHER_MAIN_PLACEHOLDER_COMMANDS_H_
#define LAUNCHER_MAIN_PLACEHOLDER_COMMANDS_H_

#include <array>
#include <string>
#include <string_view>

#include "launcher/src/shell/command_bridge.h"

namespace launcher {

inline constexpr std::array<std::string_view, 11> kLauncherCommandNames = {
    "status",
    "display_status",
    "set_display",
    "check_update",
    "start_job",
    "stop_job",
    "launch_game",
    "set_channel",
    "set_install_dir",
    "launcher_update_check",
    "launcher_update_install"};

// "{command} is not available in this build yet", or "unknown command
// {command}" for any other name.
void answer_not_yet_available(const std::string& command, const std::string& args_json,
                              CommandReply reply);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_PLACEHOLDER_COMMANDS_H_
