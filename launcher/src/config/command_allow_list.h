// The shell commands the page may call, as data, and the check made on
// every call from a page.
//
// A shell command's key is "plugin:" + facility + "|" + command, e.g.
// "plugin:dialog|open". Each listed key has one grant: pages served from
// the launcher's own files only, in a window whose label matches "main".
// Anything else that begins with "plugin:" is refused. The launcher's own
// commands (names without that prefix) need no entry, but pass only from
// the launcher's own page in window main.
//
// Thread: immutable after construction; any thread may check.
#ifndef LAUNCHER_CONFIG_COMMAND_ALLOW_LIST_H_
#define LAUNCHER_CONFIG_COMMAND_ALLOW_LIST_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace launcher {

enum class ExecutionContext {
  kLocal,   // a page served from the launcher's own files
  kRemote,  // a page from any outside address
};

struct CommandGrant {
  ExecutionContext context = ExecutionContext::kLocal;
  std::vector<std::string> windows;   // label patterns ("*" and "?" wildcards)
  std::vector<std::string> webviews;  // label patterns; none here
};

class CommandAllowList {
 public:
  using Map = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

  explicit CommandAllowList(Map entries) : entries_(std::move(entries)) {}

  // The launcher's grant: the shell's core default set and the dialog
  // commands message and open, each for window main and local pages.
  static CommandAllowList launcher_default();

  // The grants of `key`, or null when it has none.
  const std::vector<CommandGrant>* find(std::string_view key) const;
  const Map& entries() const { return entries_; }

 private:
  Map entries_;
};

// Where a call comes from, as the shell sees it.
struct CallOrigin {
  ExecutionContext context = ExecutionContext::kRemote;
  std::string_view window_label;
};

enum class CallRoute {
  kLauncherCommand,  // one of the launcher's own commands
  kShellCommand,     // a shell command granted by the list
};

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// Admits or refuses one call. A refusal is a text that names the command.
quarvelle::Expected<CallRoute, std::string> admit_call(const CommandAllowList& list,
                                                       std::string_view command,
                                                       const CallOrigin& origin);

// Label wildcard match: "*" any run of characters, "?" one character,
// everything else itself (case-sensitive).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace launcher

#endif  // LAUNCHER_CONFIG_COMMAND_ALLOW_LIST_H_
