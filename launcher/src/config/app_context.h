// The application context the shell runs with: the configuration, the
// page's files, the window icon, the package information, the command
// allow-list and the script the shell puts into the page.
//
// Thread: built once before the shell starts (on the context-creation
// thread), read-only afterwards from any thread.
#ifndef LAUNCHER_CONFIG_APP_CONTEXT_H_
#define LAUNCHER_CONFIG_APP_CONTEXT_H_

#include <string>
#include <string_view>

#include "launcher/src/assets/asset_table.h"
#include "launcher/src/config/command_allow_list.h"
#include "launcher/src/config/default_window_icon.h"
#include "launcher/src/config/semver.h"
#include "launcher/src/config/shell_config.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

struct AppPackageInfo {
  std::string name;          // the product name
  SemVer version;            // parsed from the configured version text
  std::string package_name;  // "brackenhue-launcher"
};

// The global script interface the shell puts into every page it serves.
struct ShellScriptInterface {
  std::string_view bridge;  // invoke, listen, and the dialogs open and ask
};

struct AppContext {
  ShellConfig config;
  EmbeddedAssetTable assets;
  const DefaultWindowIcon* default_window_icon = nullptr;
  AppPackageInfo package_info;
  CommandAllowList allow_list;
  ShellScriptInterface scripts;
};

// Assembles the context around `assets`, which it keeps. Fails only if the
// configured version text is not a semantic version.
quarvelle::Expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets);

}  // namespace launcher

#endif  // LAUNCHER_CONFIG_APP_CONTEXT_H_
