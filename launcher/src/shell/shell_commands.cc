/*
 * Answers a page's shell command by reading GTK and WebKitGTK state on the spot and returning JSON
 * text or a refusal. A command is first checked against the unavailable ones, then split into
 * facility and command and passed to that facility's handler; one that no handler knows ends in a
 * "not available" error. Window and web-view handlers find their target window from the arguments
 * before reading it. GTK's logical sizes and positions are multiplied by a scale factor on the way
 * out, so pages receive device pixels. This code keeps no state between calls.
 */
#include "launcher/src/shell/shell_commands.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "launcher/src/display/screens.h"
#include "launcher/src/shell/path_commands.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

using Answer = ShellAnswer<std::string>;
using quarvelle::unexpected;

std::string bool_json(bool b) { return b ? "true" : "false"; }

// A window that is not yet realized has no GdkWindow. It then counts as having no state flags, so
// the getters built on this answer false instead of passing null to GDK.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

int window_scale(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// The window with its frame, in window-system units; the window alone
// before it is shown.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

// GDK reports geometry in logical units, so position and size are both multiplied by this
// monitor's own factor: an area 1920 by 1080 at scale 2 becomes 3840 by 2160. Manufacturer and
// model may be null and are then passed on as empty texts.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* manufacturer = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  MonitorInfo m;
  m.name = screen_name(manufacturer ? manufacturer : "", model ? model : "");
  m.position = device_point(area.x, area.y, scale);
  m.size = device_size(area.width, area.height, scale);
  m.work_position = device_point(work.x, work.y, scale);
  m.work_size = device_size(work.width, work.height, scale);
  m.scale_factor = scale;
  return m;
}

std::vector<MonitorInfo> all_monitors(GdkDisplay* display) {
  std::vector<MonitorInfo> out;
  // Without a display the list is empty, which the page sees as [].
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
  }
  return out;
}

std::string optional_monitor_json(GdkMonitor* monitor) {
  if (!monitor) return "null";
  MonitorInfo info = monitor_info(monitor);
  return monitor_json(&info);
}

std::string theme_json() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // The flag must be a gboolean, which is an int: GTK writes through the pointer, and a bool would
  // be too small. The theme name comes back as a copy that belongs to the caller, hence the g_free
  // once the result is held in its own string.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &theme, nullptr);
  std::string name(theme_name(prefer_dark, theme ? theme : ""));
  g_free(theme);
  return quarvelle::json_quote(name);
}

// The web view's version, which is what differs between machines running
// this shell.
std::string shell_version() {
  // Three unsigned numbers of up to 10 digits, two dots and the terminator need at most 33 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u", webkit_get_major_version(),
                webkit_get_minor_version(), webkit_get_micro_version());
  return text;
}

// The window a window or web-view command acts on: "label", else the
// caller.
ShellAnswer<const ShellWindowRef*> target_window(const ShellCall& call, const CommandArgs& args) {
  auto label = args.optional_text("label");
  if (!label.ok()) return unexpected(std::move(label).error());
  // A missing or null label means the caller. An empty label is a label like others and is looked
  // up as given.
  const std::string& wanted = label->has_value() ? **label : call.caller;
  for (const ShellWindowRef& w : call.windows) {
    // The pointer leads into call.windows, so it holds only while the call object is left
    // unchanged.
    if (w.label == wanted) return &w;
  }
  return unexpected(args.error("no window is labelled " + quarvelle::json_quote(wanted)));
}

std::vector<std::string> window_labels(const ShellCall& call) {
  std::vector<std::string> labels;
  for (const ShellWindowRef& w : call.windows) labels.push_back(w.label);
  return labels;
}

// One yes-or-no window query. The reader is a plain function pointer, which lambdas without
// captures convert to; those returning a gboolean need an explicit bool return type, or the types
// would not match.
struct StateGetter {
  std::string_view command;
  bool (*read)(GtkWindow*);
};

// A window without a maximize or minimize function of its own: GTK lets
// the window manager maximize a window it may resize, and minimize every
// normal window.
constexpr StateGetter kStateGetters[] = {
    {"is_always_on_top",
     [](GtkWindow* w) { return (window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0; }},
    {"is_closable", [](GtkWindow* w) -> bool { return gtk_window_get_deletable(w); }},
    {"is_decorated", [](GtkWindow* w) -> bool { return gtk_window_get_decorated(w); }},
    {"is_enabled", [](GtkWindow* w) -> bool { return gtk_widget_get_sensitive(GTK_WIDGET(w)); }},
    {"is_focused", [](GtkWindow* w) -> bool { return gtk_window_is_active(w); }},
    {"is_fullscreen",
     [](GtkWindow* w) { return (window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
    {"is_maximizable", [](GtkWindow* w) -> bool { return gtk_window_get_resizable(w); }},
    {"is_maximized", [](GtkWindow* w) -> bool { return gtk_window_is_maximized(w); }},
    {"is_minimizable",
     [](GtkWindow* w) { return gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_NORMAL; }},
    {"is_minimized",
     [](GtkWindow* w) { return (window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
    {"is_resizable", [](GtkWindow* w) -> bool { return gtk_window_get_resizable(w); }},
    {"is_visible", [](GtkWindow* w) -> bool { return gtk_widget_is_visible(GTK_WIDGET(w)); }},
};

// Commands about the whole display or all windows come first because they need no target; a wrong
// label does not make them fail. From there on the target must exist, and a command not found in
// the table or the tests below ends in the final error.
Answer window_command(const ShellCall& call, std::string_view command, const CommandArgs& args) {
  GdkDisplay* display = gdk_display_get_default();
  if (command == "get_all_windows") return labels_json(window_labels(call));
  if (command == "available_monitors") return monitors_json(all_monitors(display));
  if (command == "primary_monitor") {
    return optional_monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
  }
  if (command == "theme") return theme_json();

  auto target = target_window(call, args);
  if (!target.ok()) return unexpected(std::move(target).error());
  GtkWindow* window = (*target)->window;
  // This is the target window's factor, and it also scales the cursor position below. Monitors use
  // their own factor instead.
  const int scale = window_scale(window);

  for (const StateGetter& g : kStateGetters) {
    if (g.command == command) return bool_json(g.read(window));
  }
  if (command == "title") {
    // GTK returns null for a window that was never given a title.
    const char* title = gtk_window_get_title(window);
    return quarvelle::json_quote(title ? title : "");
  }
  if (command == "scale_factor") return scale_json(scale);
  if (command == "inner_size") {
    int width = 0, height = 0;
    // This is the window without its frame, in logical units: 980 by 740 at scale 2 is answered as
    // 1960 by 1480.
    gtk_window_get_size(window, &width, &height);
    return size_json(device_size(width, height, scale));
  }
  if (command == "outer_size") {
    GdkRectangle frame = frame_of(window);
    return size_json(device_size(frame.width, frame.height, scale));
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    // The origin is that of the content, in root-window coordinates; before the window is realized
    // the position GTK reports for it has to do.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(window, &x, &y);
    }
    return position_json(device_point(x, y, scale));
  }
  if (command == "outer_position") {
    GdkRectangle frame = frame_of(window);
    return position_json(device_point(frame.x, frame.y, scale));
  }
  if (command == "current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window not yet realized is on no monitor, and the answer is null rather than an error.
    return optional_monitor_json(display && gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                                : nullptr);
  }
  if (command == "monitor_from_point") {
    auto x = args.number("x");
    if (!x.ok()) return unexpected(std::move(x).error());
    auto y = args.number("y");
    if (!y.ok()) return unexpected(std::move(y).error());
    std::vector<MonitorInfo> monitors = all_monitors(display);
    // The point is compared with monitor areas already converted to device pixels, so x and y must
    // be device pixels too: a monitor at 0 that is 1920 logical units wide at scale 2 reaches up
    // to x = 3839.
    return monitor_json(monitor_at_point(monitors, *x, *y));
  }
  if (command == "cursor_position") {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A missing display, seat or pointer device all end here, since each lookup above passes null
    // along.
    if (!pointer) return unexpected(args.error("there is no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(device_point(x, y, scale));
  }
  if (command == "internal_toggle_maximize") {
    // A window of fixed size is left as it is, and the page still gets null, not an error.
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    // Maximizing is a request to the window manager, so this answer does not mean that the state
    // has changed yet.
    return std::string("null");
  }
  return unexpected("command " + args.key() + " not available");
}

Answer webview_command(const ShellCall& call, std::string_view command, const CommandArgs& args) {
  // Window labels serve here as web-view labels, because each window reference holds a single
  // view.
  if (command == "get_all_webviews") return webviews_json(window_labels(call));
  auto target = target_window(call, args);
  if (!target.ok()) return unexpected(std::move(target).error());
  const ShellWindowRef& w = **target;
  const int scale = window_scale(w.window);
  if (command == "webview_size") {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(device_size(a.width, a.height, scale));
  }
  if (command == "webview_position") {
    // Relative to the window's content.
    int x = 0, y = 0;
    // The translation fails while either widget is unrealized or when they share no ancestor; the
    // position is then given as 0, 0.
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(w.view), GTK_WIDGET(w.window), 0, 0, &x, &y)) {
      x = y = 0;
    }
    return position_json(device_point(x, y, scale));
  }
  if (command == "internal_toggle_devtools") {
    // Checked before the inspector is touched, so a build without developer tools never opens it.
    if (!call.devtools) {
      return unexpected("command " + args.key() +
                        " is not available: developer tools are off in this build");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    // The inspector has a web view of its own only while it is loaded, which makes this the test
    // for open or closed.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return std::string("null");
  }
  return unexpected("command " + args.key() + " not available");
}

Answer event_command(const ShellCall& call, std::string_view command, const CommandArgs& args) {
  if (command == "listen" || command == "unlisten") {
    auto name = parse_event_name(args);
    // Only the name is checked; this function records no listener. A refusal is returned as it is,
    // since both functions share the same result type.
    if (!name.ok()) return name;
    return std::string("null");
  }
  if (command == "emit" || command == "emit_to") {
    auto request = parse_emit(args, command == "emit_to");
    if (!request.ok()) return unexpected(std::move(request).error());
    // A call without a sender still has its arguments checked and is answered null.
    if (call.send_event) call.send_event(*request);
    return std::string("null");
  }
  return unexpected("command " + args.key() + " not available");
}

Answer answer(const ShellCall& call, const std::string& command, const std::string& args_json) {
  // The refusals come first so that an unavailable command gets its specific reason even when its
  // arguments are malformed.
  if (std::optional<std::string> refusal = unavailable_refusal(command)) {
    return unexpected(std::move(*refusal));
  }
  std::optional<ShellCommandKey> key = split_shell_command(command);
  if (!key) return unexpected("command " + command + " not available");
  if (key->facility == "path") {
    // Path commands take the raw argument text and are tried before the common parse below. An
    // empty result means an unknown path command, which falls through to the last line if its
    // arguments parse.
    auto answered = answer_path_command(key->command, args_json,
                                        current_path_bases(call.app->config.identifier));
    if (answered) return std::move(*answered);
  }
  auto args = CommandArgs::parse(command, args_json);
  if (!args.ok()) return unexpected(std::move(args).error());
  if (key->facility == "app") {
    if (auto a = app_answer(key->command, *call.app, shell_version())) return std::move(*a);
  }
  if (key->facility == "window") return window_command(call, key->command, *args);
  if (key->facility == "webview") return webview_command(call, key->command, *args);
  if (key->facility == "event") return event_command(call, key->command, *args);
  return unexpected("command " + command + " not available");
}

}  // namespace

void answer_shell_command(const ShellCall& call, const std::string& command,
                          const std::string& args_json, CommandReply reply) {
  // Values and refusals both come back as one result, so the reply is settled in this one place.
  reply.settle(answer(call, command, args_json));
}

}  // namespace launcher
