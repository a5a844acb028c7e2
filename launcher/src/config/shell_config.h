// The launcher's compiled-in application configuration: its identity and
// version, the one window `main`, the content security policy of the page,
// the self-update settings and the packaging values. Nothing here reads a
// file or the environment; release settings (the update host and key) are
// fixed by the build.
//
// Thread: value types, built once at start and read-only afterwards.
#ifndef LAUNCHER_CONFIG_SHELL_CONFIG_H_
#define LAUNCHER_CONFIG_SHELL_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class WindowTheme { kDark, kLight };

struct LogicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// One window the shell creates at start. Options not listed keep the
// shell's defaults: visible, focused, decorated, resizable, maximizable,
// minimizable, closable, not fullscreen, not always on top.
struct WindowSettings {
  std::string label;
  std::string url;  // a path inside the page's own files, not an outside address
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  std::optional<LogicalSize> max_size;  // none: no limit
  WindowTheme theme = WindowTheme::kDark;
  Rgba background_color;  // seen before the page paints
};

// The self-updater's settings (the value under "updater" in the plugin
// settings). An empty `pubkey` turns launcher updates off.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;

  // The JSON object {"endpoints": [...], "pubkey": "...", "windows":
  // {"installMode": "..."}}.
  std::string to_json() const;
};

// Values only the packaging of the application uses; not read at run time.
struct PackagingSettings {
  std::vector<std::string> bundle_icons;
  LogicalSize disk_image_window;
  struct Point {
    uint32_t x = 0;
    uint32_t y = 0;
  };
  Point disk_image_app_position;
  Point disk_image_applications_position;
  std::string bundle_version;                 // "1"
  std::string minimum_system_version;         // "10.13"
  std::string mobile_minimum_system_version;  // "15.0"
  uint32_t min_sdk_version = 0;               // 24
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  std::string frontend_dist;  // the page folder the build compiles in
  PackagingSettings packaging;
  // Plugin name -> its settings as JSON text ("updater" -> UpdaterSettings).
  std::map<std::string, std::string> plugins;
  // The same updater settings, typed, for the host.
  UpdaterSettings updater;

  // The window of that label, or null.
  const WindowSettings* window(std::string_view label) const;
};

inline constexpr std::string_view kMainWindowLabel = "main";

// The compiled-in configuration.
ShellConfig launcher_shell_config();

// `s` as a JSON string literal (quotes, escapes for quote, backslash and
// control characters).
std::string json_quote(std::string_view s);

}  // namespace launcher

#endif  // LAUNCHER_CONFIG_SHELL_CONFIG_H_
