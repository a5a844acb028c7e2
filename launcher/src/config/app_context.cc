/*
 * Gathers the configuration, assets, icon, package information, allow-list and bridge script into
 * one context, stopping early if the version does not parse.
 */
#include "launcher/src/config/app_context.h"

#include <utility>

#include "launcher/src/shell/bridge_script.h"

namespace launcher {

quarvelle::Expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets) {
  ShellConfig config = launcher_shell_config();
  quarvelle::Expected<SemVer, std::string> version = parse_semver(config.version);
  if (!version.ok()) return quarvelle::unexpected(std::move(version).error());
  // Must come before the return statement, which moves config away while the package still needs
  // its product name.
  AppPackageInfo package{config.product_name, std::move(version).value(), "brackenhue-launcher"};
  return AppContext{std::move(config),
                    std::move(assets),
                    &default_window_icon(),
                    std::move(package),
                    CommandAllowList::launcher_default(),
                    ShellScriptInterface{bridge_script()}};
}

}  // namespace launcher
