// The answer of the page's file and folder picker: the chosen paths as JSON
// text. A path is bytes; the page takes text. A path that is not valid
// UTF-8 cannot reach the page unchanged (its invalid bytes would become
// U+FFFD, and the launcher would then install into a folder other than the
// one picked), so such a pick is refused with kPathNotUtf8Text.
//
// Thread: pure functions.
#ifndef LAUNCHER_SHELL_PICKED_PATHS_H_
#define LAUNCHER_SHELL_PICKED_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace launcher {

inline constexpr std::string_view kPathNotUtf8Text =
    "The path of the picked folder is not valid UTF-8 text: rename the folder or pick another "
    "one";

// The JSON answer for the chosen `paths`: null when none was chosen (the
// player cancelled), the path as a JSON string, or an array of them when
// the picker allowed several. Error: kPathNotUtf8Text when any path is not
// valid UTF-8.
quarvelle::Expected<std::string, std::string> picked_paths_json(
    const std::vector<std::string>& paths, bool multiple);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_PICKED_PATHS_H_
