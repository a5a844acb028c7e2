/*
 * Turns the page's JSON arguments into checked values, and plain window, monitor and application
 * values into JSON reply text. CommandArgs::parse comes first for a call's arguments; its
 * accessors then check one member at a time, and parse_event_name and parse_emit build on them. On
 * the way out, the write_ helpers append to a writer that the caller owns, so a size or point
 * nests inside a monitor, while the _json functions own the writer and return its text. Scaling
 * happens only in device_point and device_size, so monitor values must already be in device pixels
 * when they are written or searched. Failures come back as values, and nothing is kept between
 * calls.
 */
#include "launcher/src/shell/shell_answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "launcher/src/config/command_allow_list.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json_writer.h"

namespace launcher {
namespace {

using quarvelle::JsonValue;
using quarvelle::JsonWriter;
using quarvelle::unexpected;

// Counted in bytes. The refusal text in parse_event_name spells the number out again, so change
// both together.
constexpr size_t kMaxEventName = 256;

// The last character of `key` picks the kind of match in unavailable_refusal: a trailing bar makes
// it a prefix.
struct Unavailable {
  std::string_view key;  // a whole key, or "plugin:<facility>|" for all of one facility
  std::string_view reason;
};

// The granted commands this shell cannot carry out, and why.
constexpr Unavailable kUnavailable[] = {
    {"plugin:menu|", "this launcher has no menus on Linux"},
    {"plugin:tray|", "this launcher has no tray icon on Linux"},
    {"plugin:image|", "this launcher has no image objects on Linux"},
    {"plugin:resources|", "there are no menus, tray icons or images to close on Linux"},
    {"plugin:app|register_listener", "the shell sends no application events on Linux"},
    {"plugin:app|remove_listener", "the shell sends no application events on Linux"},
    {"plugin:window|activity_name", "windows have no Android activity on Linux"},
    {"plugin:window|scene_identifier", "windows have no iOS scene on Linux"},
};

void write_size(JsonWriter& w, PixelSize s) {
  w.begin_object();
  w.key("width");
  w.u64_value(s.width);
  w.key("height");
  w.u64_value(s.height);
  w.end_object();
}

// Signed, unlike a size: a monitor left of or above the desktop's origin has negative coordinates.
void write_point(JsonWriter& w, PixelPoint p) {
  w.begin_object();
  w.key("x");
  w.i64_value(p.x);
  w.key("y");
  w.i64_value(p.y);
  w.end_object();
}

void write_monitor(JsonWriter& w, const MonitorInfo& m) {
  w.begin_object();
  w.key("name");
  w.string_value(m.name);
  w.key("size");
  write_size(w, m.size);
  w.key("position");
  write_point(w, m.position);
  w.key("workArea");
  w.begin_object();
  w.key("position");
  write_point(w, m.work_position);
  w.key("size");
  write_size(w, m.work_size);
  w.end_object();
  w.key("scaleFactor");
  // number_value is given ready-made text. scale_json turns an infinite or NaN factor into 1,
  // since JSON has no way to write either.
  w.number_value(scale_json(m.scale_factor));
  w.end_object();
}

// Multiplies without signed overflow, which would be undefined, by comparing against the limit
// divided by the scale first. With scale 2, a value above 4611686018427387903 gives kMax.
// Returning 0 for a scale of zero or less also keeps the divisions below from dividing by zero.
int64_t saturating_product(int64_t v, int scale) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (scale <= 0) return 0;
  if (v > kMax / scale) return kMax;
  if (v < kMin / scale) return kMin;
  return v * scale;
}

// Clamps the scaled length into 32 bits: -5 at scale 2 gives 0, and 3000000000 at scale 2 gives
// 4294967295 instead of wrapping round.
uint32_t device_length(int64_t v, int scale) {
  int64_t d = saturating_product(v, scale);
  if (d <= 0) return 0;
  return d > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(d);
}

// Needs a separator and at least one character more than the word itself: "Adwaita-dark" and
// "X:DARK" match, "dark" and "Solardark" do not. Only the name's letters are folded, so kDark must
// stay in lower case.
bool ends_with_dark(std::string_view name) {
  constexpr std::string_view kDark = "dark";
  if (name.size() <= kDark.size()) return false;
  char sep = name[name.size() - kDark.size() - 1];
  if (sep != '-' && sep != ':') return false;
  std::string_view tail = name.substr(name.size() - kDark.size());
  return std::equal(tail.begin(), tail.end(), kDark.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

// Splits at the first bar after the prefix; further bars stay in the command, and either part may
// come back empty. Both views point into the text behind `key`, which must outlive them.
std::optional<ShellCommandKey> split_shell_command(std::string_view key) {
  if (key.substr(0, kShellCommandPrefix.size()) != kShellCommandPrefix) return std::nullopt;
  std::string_view rest = key.substr(kShellCommandPrefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return ShellCommandKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

// "plugin:menu|new" is refused through the prefix "plugin:menu|", while "plugin:app|name" passes
// because the app entries are whole keys.
std::optional<std::string> unavailable_refusal(std::string_view key) {
  for (const Unavailable& u : kUnavailable) {
    bool whole_facility = u.key.back() == '|';
    if (whole_facility ? key.substr(0, u.key.size()) == u.key : key == u.key) {
      return "command " + std::string(key) + " is not available: " + std::string(u.reason);
    }
  }
  return std::nullopt;
}

ShellAnswer<CommandArgs> CommandArgs::parse(std::string_view key, std::string_view json) {
  auto parsed = quarvelle::parse_json(json);
  std::string k(key);
  if (!parsed.ok()) {
    return unexpected("command " + k + ": arguments are not JSON: " + parsed.error().message);
  }
  if (parsed->type() != JsonValue::Type::kObject) {
    return unexpected("command " + k + ": arguments must be an object");
  }
  // The constructor is private, so the object check above holds for what the accessors later
  // search. `k` is moved only here, after the error texts that need it.
  return CommandArgs(std::move(k), std::move(parsed).value());
}

std::string CommandArgs::error(std::string_view what) const {
  return "command " + key_ + ": " + std::string(what);
}

// An absent member, null and a value of another type get the same refusal; an empty text is
// accepted.
ShellAnswer<std::string> CommandArgs::text(std::string_view name) const {
  const JsonValue* v = find(name);
  if (!v || v->type() != JsonValue::Type::kString) {
    return unexpected(error("`" + std::string(name) + "` must be a text"));
  }
  return v->text();
}

ShellAnswer<std::optional<std::string>> CommandArgs::optional_text(std::string_view name) const {
  const JsonValue* v = find(name);
  if (!v || v->is_null()) return std::optional<std::string>();
  // Only absence and null mean none; a wrong type is still an error, so a mistaken argument is not
  // taken for an omitted one.
  if (v->type() != JsonValue::Type::kString) {
    return unexpected(error("`" + std::string(name) + "` must be a text"));
  }
  return std::optional<std::string>(v->text());
}

// All or nothing: one item that is not a text refuses the whole list. An empty list is accepted.
ShellAnswer<std::vector<std::string>> CommandArgs::texts(std::string_view name) const {
  const JsonValue* v = find(name);
  std::string wrong = "`" + std::string(name) + "` must be a list of texts";
  if (!v || v->type() != JsonValue::Type::kArray) return unexpected(error(wrong));
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const JsonValue& item : v->items()) {
    if (item.type() != JsonValue::Type::kString) return unexpected(error(wrong));
    out.push_back(item.text());
  }
  return out;
}

ShellAnswer<double> CommandArgs::number(std::string_view name) const {
  const JsonValue* v = find(name);
  std::string wrong = "`" + std::string(name) + "` must be a number";
  if (!v || v->type() != JsonValue::Type::kNumber) return unexpected(error(wrong));
  const std::string& lexeme = v->text();
  double d = 0;
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  // The whole lexeme must be consumed and fit a double: 1e999 is out of range and is refused
  // instead of becoming infinity.
  if (ec != std::errc() || end != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
    return unexpected(error(wrong));
  }
  return d;
}

PixelPoint device_point(int64_t x, int64_t y, int scale) {
  return PixelPoint{saturating_product(x, scale), saturating_product(y, scale)};
}

PixelSize device_size(int64_t width, int64_t height, int scale) {
  return PixelSize{device_length(width, scale), device_length(height, scale)};
}

std::string size_json(PixelSize size) {
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  write_size(w, size);
  return w.take();
}

std::string position_json(PixelPoint point) {
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  write_point(w, point);
  return w.take();
}

std::string scale_json(double scale) {
  if (!std::isfinite(scale) || scale <= 0) return "1";
  // The shortest text that reads back as the same number.
  char buf[32];  // room for any double
  // to_chars writes no terminating null, so the returned end pointer sets the length: 1.25 gives
  // four characters.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, scale).ptr);
}

std::string monitor_json(const MonitorInfo* monitor) {
  if (!monitor) return "null";
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  write_monitor(w, *monitor);
  return w.take();
}

std::string monitors_json(const std::vector<MonitorInfo>& monitors) {
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_array();
  for (const MonitorInfo& m : monitors) write_monitor(w, m);
  w.end_array();
  return w.take();
}

std::string labels_json(const std::vector<std::string>& labels) {
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_array();
  for (const std::string& l : labels) w.string_value(l);
  w.end_array();
  return w.take();
}

std::string webviews_json(const std::vector<std::string>& labels) {
  JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_array();
  for (const std::string& l : labels) {
    w.begin_object();
    w.key("label");
    w.string_value(l);
    w.key("windowLabel");
    w.string_value(l);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// With 1920-wide monitors at x 0 and 1920, x 1919.5 falls in the first and 1920 in the second. A
// NaN coordinate matches none. The result points into `monitors`, so it is valid only while that
// list lives unchanged.
const MonitorInfo* monitor_at_point(const std::vector<MonitorInfo>& monitors, double x, double y) {
  for (const MonitorInfo& m : monitors) {
    double left = static_cast<double>(m.position.x);
    double top = static_cast<double>(m.position.y);
    if (x >= left && y >= top && x < left + m.size.width && y < top + m.size.height) return &m;
  }
  return nullptr;
}

std::string_view theme_name(bool prefer_dark, std::string_view gtk_theme_name) {
  return prefer_dark || ends_with_dark(gtk_theme_name) ? "dark" : "light";
}

// Each answer is already JSON text, hence the quoting of names and versions. The text "null" is a
// real answer; nullopt means the command is not one of these getters.
std::optional<std::string> app_answer(std::string_view command, const AppContext& context,
                                      std::string_view shell_version) {
  if (command == "name") return quarvelle::json_quote(context.package_info.name);
  if (command == "version") return quarvelle::json_quote(context.package_info.version.to_string());
  if (command == "identifier") return quarvelle::json_quote(context.config.identifier);
  if (command == "shell_version") return quarvelle::json_quote(shell_version);
  // Only a packaged build knows its package's kind; this one runs as built.
  if (command == "bundle_type") return "null";
  if (command == "supports_multiple_windows") return "true";
  return std::nullopt;
}

// Explicit ASCII ranges keep the check independent of the locale and refuse every byte of a
// non-ASCII character.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

ShellAnswer<std::string> parse_event_name(const CommandArgs& args) {
  auto event = args.text("event");
  if (!event.ok()) return event;
  if (!valid_event_name(*event)) {
    // The rejected name is quoted as JSON, so control characters in it appear escaped in the
    // message.
    return unexpected(args.error("event names are 1 to 256 of A-Z a-z 0-9 - / : _, not " +
                                 quarvelle::json_quote(*event)));
  }
  return event;
}

// The target is checked before the event, so a call with both wrong reports the target. Whether a
// window has that label is not checked here.
ShellAnswer<EmitRequest> parse_emit(const CommandArgs& args, bool to_target) {
  EmitRequest req;
  if (to_target) {
    auto target = args.text("target");
    if (!target.ok()) return unexpected(std::move(target).error());
    req.target = std::move(target).value();
  }
  auto event = parse_event_name(args);
  if (!event.ok()) return unexpected(std::move(event).error());
  req.event = std::move(event).value();
  // Looked up directly because any JSON type is allowed. An absent payload and an explicit null
  // both end up as the text "null".
  const JsonValue* payload = args.find("payload");
  if (payload) {
    JsonWriter w(quarvelle::JsonStyle::kCompact);
    w.value(*payload);
    req.payload_json = w.take();
  } else {
    req.payload_json = "null";
  }
  return req;
}

}  // namespace launcher
