/*
 * Checks the picked paths and writes them as the JSON text the page receives.
 */
#include "launcher/src/shell/picked_paths.h"

#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/utf8.h"

namespace launcher {

quarvelle::Expected<std::string, std::string> picked_paths_json(
    const std::vector<std::string>& paths, bool multiple) {
  // All paths are checked before anything is written, so one bad path refuses the whole pick.
  for (const std::string& p : paths) {
    if (!quarvelle::is_valid_utf8(p)) return quarvelle::unexpected(std::string(kPathNotUtf8Text));
  }
  if (!multiple) return paths.empty() ? std::string("null") : quarvelle::json_quote(paths.front());
  std::string out = "[";
  for (const std::string& p : paths) {
    // The opening "[" counts as one, so a larger size means an element is already there.
    if (out.size() > 1) out += ",";
    out += quarvelle::json_quote(p);
  }
  return out + "]";
}

}  // namespace launcher
