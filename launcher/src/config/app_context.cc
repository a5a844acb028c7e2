#include "launcher/src/config/app_context.h"

#include <utility>

#include "launcher/src/shell/bridge_script.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {

quarvelle::Expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets) {
  ShellConfig config = launcher_shell_config();
  quarvelle::Expected<quarvelle::SemVer, std::string> version =
      quarvelle::SemVer::parse(config.version);
  if (!version.ok()) {
    return quarvelle::unexpected("invalid version " + quarvelle::json_quote(config.version) + ": " +
                                 version.error());
  }
  AppPackageInfo package{config.product_name, std::move(version).value(), "brackenhue-launcher"};
  return AppContext{std::move(config),
                    std::move(assets),
                    &default_window_icon(),
                    std::move(package),
                    CommandAllowList::launcher_default(),
                    ShellScriptInterface{bridge_script()}};
}

}  // namespace launcher
