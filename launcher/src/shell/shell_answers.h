// The answers of the shell's own commands (the "plugin:..." keys the
// command allow-list grants), built from plain values: their arguments,
// the JSON shape of every answer, and the refusals of the facilities this
// shell does not have. The GTK side (shell_commands.h) reads the window
// system and hands the values here, so every shape lives in this file and
// is tested without a display.
//
// Answer shapes (JSON). Sizes and positions are in device pixels: the
// window system's units times the scale factor.
//   size       {"width": n, "height": n}          unsigned
//   position   {"x": n, "y": n}                   desktop coordinates, may be negative
//   monitor    {"name": text, "size": size, "position": position,
//               "workArea": {"position": position, "size": size},
//               "scaleFactor": number}            work area: without the desktop's bars
//   states     true or false (is_visible, is_maximized, ...)
//   theme      "light" or "dark"
//   title      text
//   scale      a number (scale_factor)
//   windows    ["main", ...]                      the labels (get_all_windows)
//   webviews   [{"label": text, "windowLabel": text}, ...]  (get_all_webviews)
//   app        name, version, identifier, shell_version: text; bundle_type:
//              null (a build that is not a package); supports_multiple_windows: true
//   event      emit, emit_to, listen, unlisten: null
//
// Arguments (one JSON object; see each function): window and web-view
// commands take an optional "label" (default: the calling window);
// monitor_from_point {x, y} in device pixels; emit {event, payload?};
// emit_to {target, event, payload?}; listen and unlisten {event, ...}.
//
// Errors are plain texts that name the command key, e.g. "command
// plugin:path|join: `paths` must be a list of texts".
//
// Thread: pure functions and value types.
#ifndef LAUNCHER_SHELL_SHELL_ANSWERS_H_
#define LAUNCHER_SHELL_SHELL_ANSWERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/config/app_context.h"
#include "launcher/src/display/choice.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/format/json.h"

namespace launcher {

template <typename T>
using ShellAnswer = quarvelle::Expected<T, std::string>;

// A shell command key split into its facility and command:
// "plugin:window|title" -> {"window", "title"}. None for any other text.
struct ShellCommandKey {
  std::string_view facility;
  std::string_view command;
};
std::optional<ShellCommandKey> split_shell_command(std::string_view key);

// The refusal of a granted command that this shell cannot carry out: the
// menu, tray, image and resource facilities (this Linux shell has none),
// the application's event listeners, and the mobile-only window queries.
// None for every other key.
std::optional<std::string> unavailable_refusal(std::string_view key);

// The arguments of one call: a JSON object (the page's own serialiser made
// it). Every error names the command key.
class CommandArgs {
 public:
  static ShellAnswer<CommandArgs> parse(std::string_view key, std::string_view json);

  // A required text.
  ShellAnswer<std::string> text(std::string_view name) const;
  // A text, or none when the member is absent or null.
  ShellAnswer<std::optional<std::string>> optional_text(std::string_view name) const;
  // A required list of texts.
  ShellAnswer<std::vector<std::string>> texts(std::string_view name) const;
  // A required finite number.
  ShellAnswer<double> number(std::string_view name) const;
  // The member's value, or null when absent.
  const quarvelle::JsonValue* find(std::string_view name) const { return value_.find(name); }

  // "command <key>: <what>".
  std::string error(std::string_view what) const;
  const std::string& key() const { return key_; }

 private:
  CommandArgs(std::string key, quarvelle::JsonValue value)
      : key_(std::move(key)), value_(std::move(value)) {}
  std::string key_;
  quarvelle::JsonValue value_;
};

// A point in device pixels on the desktop.
struct PixelPoint {
  int64_t x = 0;
  int64_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// One monitor as the window system reports it, in device pixels.
struct MonitorInfo {
  std::string name;
  PixelPoint position;
  PixelSize size;
  PixelPoint work_position;
  PixelSize work_size;
  double scale_factor = 1;
};

// Window-system units to device pixels; a negative size counts as 0.
PixelPoint device_point(int64_t x, int64_t y, int scale);
PixelSize device_size(int64_t width, int64_t height, int scale);

std::string size_json(PixelSize size);
std::string position_json(PixelPoint point);
std::string scale_json(double scale);
// A monitor, or null.
std::string monitor_json(const MonitorInfo* monitor);
std::string monitors_json(const std::vector<MonitorInfo>& monitors);
std::string labels_json(const std::vector<std::string>& labels);
// One entry per label: the web view carries its window's label.
std::string webviews_json(const std::vector<std::string>& labels);

// The monitor whose area holds the point (left and top edges inclusive,
// right and bottom exclusive), the first such in the list; null when none.
const MonitorInfo* monitor_at_point(const std::vector<MonitorInfo>& monitors, double x, double y);

// "dark" when the application asks for the dark variant or the theme
// itself is a dark one (its name ends in "-dark" or ":dark", any case);
// else "light".
std::string_view theme_name(bool prefer_dark, std::string_view gtk_theme_name);

// The answer of an app getter ("name", "version", ...), or none for any
// other command. `shell_version` is the web view's version.
std::optional<std::string> app_answer(std::string_view command, const AppContext& context,
                                      std::string_view shell_version);

// Event names: 1 to 256 of A-Z a-z 0-9 - / : _.
bool valid_event_name(std::string_view name);

// emit {event, payload?} and emit_to {target, event, payload?}: `payload`
// any JSON value (absent: null), handed on as compact JSON text.
struct EmitRequest {
  std::optional<std::string> target;  // a window label; none: every window
  std::string event;
  std::string payload_json;
};
ShellAnswer<EmitRequest> parse_emit(const CommandArgs& args, bool to_target);

// listen and unlisten {event, ...}: the event's name.
ShellAnswer<std::string> parse_event_name(const CommandArgs& args);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_SHELL_ANSWERS_H_
