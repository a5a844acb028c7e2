/*
 * Decides which calls from a page may run. launcher_default expands the facility table into a map
 * from full command key to grants, and admit_call consults that map. A command with the shell
 * prefix needs a grant whose context equals the caller's and whose window pattern matches; other
 * names bypass the map and need the local context and the main window. The answer is either the
 * route to take or an error text naming the command.
 */
#include "launcher/src/config/command_allow_list.h"

#include <utility>

#include "launcher/src/config/shell_config.h"

namespace launcher {
namespace {

struct Facility {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The shell's core default set (all nine core facilities), then the two
// dialog commands the page uses: open (folder picker) and message (ask).
// Not here, so refused: dialog save, every self-updater command, and every
// core command outside the default set (setters, creation, exit, ...).
const std::vector<Facility>& granted() {
  // Built once, on the first call, and shared by reference afterwards.
  static const std::vector<Facility> kGranted = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"}},
      {"dialog", {"message", "open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return kGranted;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a text shorter than the prefix compares unequal instead of
  // reading past the end.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

CommandAllowList CommandAllowList::launcher_default() {
  CommandGrant grant;
  grant.context = ExecutionContext::kLocal;
  // Every default command shares this one grant, which covers local pages in the main window.
  grant.windows = {std::string(kMainWindowLabel)};
  Map entries;
  for (const Facility& f : granted()) {
    for (std::string_view cmd : f.commands) {
      // The facility "dialog" and the command "open" give the shell prefix followed by
      // "dialog|open", the exact text a caller must send.
      std::string key =
          std::string(kShellCommandPrefix) + std::string(f.name) + "|" + std::string(cmd);
      entries[key] = {grant};
    }
  }
  return CommandAllowList(std::move(entries));
}

// Returns null for a command that is not listed. Otherwise the pointer leads into this list's own
// map, so the list must outlive its use.
const std::vector<CommandGrant>* CommandAllowList::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with one backtrack point.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star takes no characters at first; mark remembers where in the label its run began.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and matching resumes just after it. For
      // "a*b" on "axbb", the first "b" uses up the pattern too early, so the star grows to "xb"
      // and the last "b" matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up, so the match holds only if no pattern beyond trailing stars is left.
  return p == pattern.size();
}

quarvelle::Expected<CallRoute, std::string> admit_call(const CommandAllowList& list,
                                                       std::string_view command,
                                                       const CallOrigin& origin) {
  std::string name(command);
  // The prefix alone picks the rule set, so a prefixed name can never take the launcher route,
  // even from the main window.
  if (!starts_with(command, kShellCommandPrefix)) {
    if (origin.context == ExecutionContext::kLocal && origin.window_label == kMainWindowLabel) {
      return CallRoute::kLauncherCommand;
    }
    return quarvelle::unexpected("command " + name + " not allowed from this page");
  }
  // An unlisted command and a listed one whose grants do not fit the origin both fall through to
  // the same refusal.
  if (const std::vector<CommandGrant>* grants = list.find(command)) {
    for (const CommandGrant& g : *grants) {
      if (g.context != origin.context) continue;
      // One matching pattern is enough; a grant with no windows admits nobody.
      for (const std::string& pattern : g.windows) {
        if (label_matches(pattern, origin.window_label)) return CallRoute::kShellCommand;
      }
    }
  }
  return quarvelle::unexpected("command " + name + " not allowed");
}

}  // namespace launcher
