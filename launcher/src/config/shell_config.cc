/*
 * Fills in the launcher's configuration from constants, finds a window in it by label, and writes
 * the updater settings as JSON. The updater settings are held twice, as a typed struct and as text
 * under "updater" in the plugin map, and the text is made from the struct.
 */
#include "launcher/src/config/shell_config.h"

#include "launcher/src/config/release_settings.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {

std::string UpdaterSettings::to_json() const {
  std::string out = "{\"endpoints\":[";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i) out += ",";
    // Every value goes through json_quote, so quotes or backslashes in it cannot break the
    // hand-built object. With no endpoints the array is simply empty.
    out += quarvelle::json_quote(endpoints[i]);
  }
  out += "],\"pubkey\":" + quarvelle::json_quote(pubkey) +
         ",\"windows\":{\"installMode\":" + quarvelle::json_quote(windows_install_mode) + "}}";
  return out;
}

const WindowSettings* ShellConfig::window(std::string_view label) const {
  // Labels are compared exactly, and the first match wins. The pointer refers into `windows`, so
  // it lasts only until that vector changes or the configuration is destroyed.
  for (const WindowSettings& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ShellConfig launcher_shell_config() {
  ShellConfig c;
  c.product_name = "brackenhue Launcher";
  c.version = kLauncherVersion;
  c.identifier = "com.brackenhue.launcher";

  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = "brackenhue";
  main.size = {980, 740};
  main.min_size = {760, 560};
  main.theme = WindowTheme::kDark;
  main.background_color = {12, 15, 14, 255};  // #0c0f0e, the page's own background
  c.windows.push_back(main);

  // The bridge is a script message handler, not a network endpoint, so the
  // page may open no connection at all.
  c.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
      "script-src 'self'; connect-src 'none'";
  c.frontend_dist = "../ui";

  c.packaging.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.ico"};
  c.packaging.disk_image_window = {660, 400};
  c.packaging.disk_image_app_position = {180, 170};
  c.packaging.disk_image_applications_position = {480, 170};
  c.packaging.bundle_version = "1";
  c.packaging.minimum_system_version = "10.13";
  c.packaging.mobile_minimum_system_version = "15.0";
  c.packaging.min_sdk_version = 24;

  c.updater.endpoints = {std::string("https://") + kUpdateHost + "/launcher/latest.json"};
  c.updater.pubkey = kUpdaterPubkey;
  c.updater.windows_install_mode = "passive";
  // Must follow the assignments above: to_json takes a snapshot, and later changes to c.updater
  // would not reach the text.
  c.plugins["updater"] = c.updater.to_json();
  return c;
}

}  // namespace launcher
