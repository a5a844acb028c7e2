// The shell's path helpers for the page (the "plugin:path|..." commands):
// text operations on "/"-separated paths, and the named folders of
// resolve_directory. Nothing here touches the file system: a path need not
// exist, links are not followed, texts are taken as they are (repeated
// "/" and "." segments aside).
//
// Commands, arguments (a JSON object) and answers:
//   basename {path, ext?}     the last segment, trailing "/" ignored; `ext`
//                             cut from its end when it ends so and is not
//                             all of it ("" for "/" and "")
//   dirname {path}            all before the last segment, without the "/"
//                             between ("." when nothing, "/" at the root)
//   extname {path}            the last segment from its last "." on; "" when
//                             it has none, or only a leading one, or is ".."
//   is_absolute {path}        true when the path begins with "/"
//   join {paths}              the non-empty texts joined with "/", then
//                             normalised; "." when none is left
//   normalize {path}          repeated "/" and "." segments dropped, ".."
//                             applied (above the root it stays at the root;
//                             a relative path keeps its leading ".."); a
//                             trailing "/" kept; "." for ""
//   resolve {paths}           from the last text back to the first absolute
//                             one, on the working folder when none is;
//                             normalised, without a trailing "/"
//   resolve_directory {directory, path?}
//                             the named folder below, joined with `path`
//
// Named folders (the macOS layout, which this launcher keeps on every
// system; "data" is home/Library/Application Support):
//   home                                   home
//   config, data, localData                data
//   appConfig, appData, appLocalData       data/<identifier> (settings.json lives here)
//   cache / appCache                       home/Library/Caches[/<identifier>]
//   appLog                                 home/Library/Logs/<identifier>
//   audio, desktop, document, download,    home/Music, Desktop, Documents, Downloads,
//   font, picture, public, video           Library/Fonts, Pictures, Public, Movies
//   temp                                   TMPDIR when set and not empty, else /tmp
//   resource                               the folder of the running program
// "executable", "runtime" and "template" name no folder here and are
// refused, as is any other name, a folder that is unknown (no home folder)
// and one whose name is not UTF-8 text (the page would get another name).
//
// Errors are texts naming the command key ("command plugin:path|...: ...").
//
// Thread: pure functions, except current_path_bases (reads the
// environment and the working folder; any thread).
#ifndef LAUNCHER_SHELL_PATH_COMMANDS_H_
#define LAUNCHER_SHELL_PATH_COMMANDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace launcher {

std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& paths);
// None when no text is absolute and `working_folder` is empty.
std::optional<std::string> path_resolve(const std::vector<std::string>& paths,
                                        std::string_view working_folder);

// What the named folders and resolve are built from; empty: unknown.
struct PathBases {
  std::string home;
  std::string data;        // the user's data folder
  std::string app_config;  // the application's configuration folder
  std::string identifier;  // the application's identifier
  std::string temp;
  std::string program_folder;  // the folder of the running program
  std::string working_folder;
};

// The bases of this process now, for the application `identifier`: the
// home, data and configuration folders as the settings find them.
PathBases current_path_bases(std::string_view identifier);

// The folder `directory` names (table above) joined with `path`. Error:
// the reason, e.g. "the appLog folder is not known".
quarvelle::Expected<std::string, std::string> resolve_directory(const PathBases& bases,
                                                                std::string_view directory,
                                                                std::string_view path);

// The JSON answer of the path command `command` ("basename", ...) to the
// arguments `args_json`; none when `command` is not a path command.
std::optional<quarvelle::Expected<std::string, std::string>> answer_path_command(
    std::string_view command, std::string_view args_json, const PathBases& bases);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_PATH_COMMANDS_H_
