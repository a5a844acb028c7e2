/*
 * Fails every command it is given; the lookup in the header's name table only chooses which of the
 * two texts the page gets.
 */
#include "launcher/src/main/placeholder_commands.h"

#include <algorithm>

namespace launcher {

void answer_not_yet_available(const std::string& command, const std::string&, CommandReply reply) {
  bool known = std::find(kLauncherCommandNames.begin(), kLauncherCommandNames.end(), command) !=
               kLauncherCommandNames.end();
  reply.fail(known ? command + " is not available in this build yet"
                   : "unknown command " + command);
}

}  // namespace launcher
