// Whether any program started from inside the install folder is running.
// The apply step refuses to touch the folder while one is, and the host
// watches the game with it.
//
// Thread: may be called from any thread; calls share nothing.
#ifndef QUARVELLE_ENGINE_GAME_RUNNING_H_
#define QUARVELLE_ENGINE_GAME_RUNNING_H_

#include <filesystem>

namespace quarvelle {

// True when some process other than this one runs an executable that lies
// inside `install_dir` (whole path components compared, symbolic links
// resolved on both sides). A folder that cannot be resolved gives false; a
// process whose executable cannot be read is not counted. Never fails.
bool is_game_running(const std::filesystem::path& install_dir);

// True when `path` equals `folder` or lies below it, comparing whole
// components. Both are taken as given (no resolving).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_GAME_RUNNING_H_
