/*
 * Builds the user agent text from a fixed product name, the caller's version and the platform
 * constant.
 */
#include "launcher/src/main/user_agent.h"

#include "quarvelle/src/format/records.h"

namespace launcher {

std::string user_agent(std::string_view launcher_version) {
  std::string text = "brackenhue-launcher/";
  text += launcher_version;
  text += " (";
  text += quarvelle::kPlatform;
  text += ")";
  return text;
}

}  // namespace launcher
