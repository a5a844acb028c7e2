/*
 * Answers the page's path commands. answer_path_command checks the command name, parses the
 * arguments, calls one of the path functions and wraps the result as JSON. The path functions work
 * on text alone: they do not look at the disk, so links are not followed and ".." simply removes
 * the segment before it. What depends on the system is gathered by current_path_bases and passed
 * in as PathBases, where an empty string means that the folder is not known.
 */
#include "launcher/src/shell/path_commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "launcher/src/main/settings.h"
#include "launcher/src/shell/shell_answers.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/utf8.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;

// Keeps a lone "/", so the root does not turn into an empty path: "/a//" gives "/a" and "//" gives
// "/".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

enum class Base { kHome, kData, kAppConfig, kTemp, kProgram };

struct NamedFolder {
  std::string_view name;
  Base base;
  std::string_view below;  // joined onto the base
  bool app = false;        // the identifier below that
};

// Several names share one folder on purpose of lookup by name alone. With home "/h" and identifier
// "x", "cache" gives "/h/Library/Caches" and "appCache" gives "/h/Library/Caches/x".
constexpr NamedFolder kNamedFolders[] = {
    {"home", Base::kHome, ""},
    {"config", Base::kData, ""},
    {"data", Base::kData, ""},
    {"localData", Base::kData, ""},
    {"appConfig", Base::kAppConfig, ""},
    {"appData", Base::kAppConfig, ""},
    {"appLocalData", Base::kAppConfig, ""},
    {"cache", Base::kHome, "Library/Caches"},
    {"appCache", Base::kHome, "Library/Caches", true},
    {"appLog", Base::kHome, "Library/Logs", true},
    {"audio", Base::kHome, "Music"},
    {"desktop", Base::kHome, "Desktop"},
    {"document", Base::kHome, "Documents"},
    {"download", Base::kHome, "Downloads"},
    {"font", Base::kHome, "Library/Fonts"},
    {"picture", Base::kHome, "Pictures"},
    {"public", Base::kHome, "Public"},
    {"video", Base::kHome, "Movies"},
    {"temp", Base::kTemp, ""},
    {"resource", Base::kProgram, ""},
};

const std::string& base_folder(const PathBases& bases, Base base) {
  switch (base) {
    case Base::kHome:
      return bases.home;
    case Base::kData:
      return bases.data;
    case Base::kAppConfig:
      return bases.app_config;
    case Base::kTemp:
      return bases.temp;
    case Base::kProgram:
      return bases.program_folder;
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return bases.home;
}

std::string lexical(const fs::path& p) { return p.native(); }

}  // namespace

// The extension is cut only when something remains before it: with ext ".txt", "/a/b.txt/" gives
// "b", but a file named just ".txt" keeps its name.
std::string path_basename(std::string_view path, std::string_view ext) {
  path = strip_trailing_slashes(path);
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && segment.size() > ext.size() &&
      segment.substr(segment.size() - ext.size()) == ext) {
    segment.remove_suffix(ext.size());
  }
  return std::string(segment);
}

// Slashes are stripped on both sides of the cut: "/a//b/" becomes "/a//b", then "/a/", then "/a".
// For "/a" nothing is left before the slash, which means the root.
std::string path_dirname(std::string_view path) {
  path = strip_trailing_slashes(path);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string path_extname(std::string_view path) {
  std::string segment = path_basename(path);
  size_t dot = segment.rfind('.');
  // A dot at the start marks a hidden file, not an extension, so ".profile" gives "". The name
  // ".." needs its own test because its last dot is at index 1. "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0 || segment == "..") return "";
  return segment.substr(dot);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Splits at slashes and rebuilds the path from the segments that count; a trailing slash is kept.
// "/a/./b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c/".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path_is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> segments;
  size_t start = 0;
  // start may equal the size, which yields one last empty segment that is skipped; the next start
  // lies past the end and stops the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(seg);
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // Everything cancelled out, as in "a/..", which is the current folder.
  if (out.empty()) out = ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string path_join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& p : paths) {
    // Skipping empty parts keeps a relative path relative: {"", "a"} would otherwise become "/a".
    // A later absolute part does not start afresh: {"/a", "/b"} gives "/a/b".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return path_normalize(joined);
}

std::optional<std::string> path_resolve(const std::vector<std::string>& paths,
                                        std::string_view working_folder) {
  std::string resolved;
  bool absolute = false;
  // Walks from the last path back and stops at the first absolute one, since what stands before it
  // has no effect: {"/a", "/c", "d"} gives "/c/d".
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = path_is_absolute(*it);
  }
  if (!absolute) {
    // Only a path that is still relative needs the working folder, so an unknown one does no harm
    // to absolute input.
    if (working_folder.empty()) return std::nullopt;
    resolved = resolved.empty() ? std::string(working_folder)
                                : std::string(working_folder) + "/" + resolved;
  }
  std::string out = path_normalize(resolved);
  // path_normalize keeps a trailing slash; a resolved path has none, except the root itself.
  return std::string(strip_trailing_slashes(out));
}

PathBases current_path_bases(std::string_view identifier) {
  PathBases b;
  b.identifier = std::string(identifier);
  if (std::optional<fs::path> home = home_dir()) b.home = lexical(*home);
  if (std::optional<fs::path> data = user_data_dir()) b.data = lexical(*data);
  if (auto config = config_dir(identifier); config.ok()) b.app_config = lexical(*config);
  const char* tmp = std::getenv("TMPDIR");
  b.temp = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  std::error_code ec;
  // On Linux this link names the running program's file. The error_code overload reports a failure
  // through ec, which leaves program_folder empty.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) b.program_folder = lexical(exe.parent_path());
  // A successful call clears ec, so a failure to read the program's link does not cost the working
  // folder as well.
  fs::path cwd = fs::current_path(ec);
  if (!ec) b.working_folder = lexical(cwd);
  return b;
}

quarvelle::Expected<std::string, std::string> resolve_directory(const PathBases& bases,
                                                                std::string_view directory,
                                                                std::string_view path) {
  for (const NamedFolder& f : kNamedFolders) {
    if (f.name != directory) continue;
    const std::string& base = base_folder(bases, f.base);
    if (base.empty()) {
      return unexpected("the " + std::string(directory) + " folder is not known");
    }
    // Folder names on Linux are plain bytes, while the answer travels as JSON text, which must be
    // UTF-8.
    if (!quarvelle::is_valid_utf8(base)) {
      return unexpected("the name of the " + std::string(directory) + " folder is not UTF-8 text");
    }
    std::vector<std::string> parts = {base, std::string(f.below)};
    if (f.app) parts.push_back(bases.identifier);
    // Empty parts vanish in path_join, so a missing `below` or `path` adds nothing. An absolute
    // `path` is still put under the base.
    parts.emplace_back(path);
    return path_join(parts);
  }
  return unexpected("no folder is named " + quarvelle::json_quote(directory));
}

std::optional<quarvelle::Expected<std::string, std::string>> answer_path_command(
    std::string_view command, std::string_view args_json, const PathBases& bases) {
  using Answer = quarvelle::Expected<std::string, std::string>;
  constexpr std::string_view kCommands[] = {
      "basename", "dirname",   "extname", "is_absolute",
      "join",     "normalize", "resolve", "resolve_directory"};
  // Tested before parsing, so nullopt says the command belongs to someone else, while bad
  // arguments to a known command come back as an error.
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return std::nullopt;
  }
  auto parsed = CommandArgs::parse("plugin:path|" + std::string(command), args_json);
  if (!parsed.ok()) return Answer(unexpected(std::move(parsed).error()));
  const CommandArgs& args = *parsed;
  auto fail = [](std::string text) { return Answer(unexpected(std::move(text))); };
  auto text_answer = [](const std::string& s) { return Answer(quarvelle::json_quote(s)); };

  if (command == "join" || command == "resolve") {
    auto paths = args.texts("paths");
    if (!paths.ok()) return fail(std::move(paths).error());
    if (command == "join") return text_answer(path_join(*paths));
    std::optional<std::string> resolved = path_resolve(*paths, bases.working_folder);
    if (!resolved) return fail(args.error("the working folder is not known"));
    // The working folder comes from the system, not from the page's JSON, so its bytes are checked
    // before quoting.
    if (!quarvelle::is_valid_utf8(*resolved))
      return fail(args.error("the working folder's name is not UTF-8 text"));
    return text_answer(*resolved);
  }
  if (command == "resolve_directory") {
    auto directory = args.text("directory");
    if (!directory.ok()) return fail(std::move(directory).error());
    auto path = args.optional_text("path");
    if (!path.ok()) return fail(std::move(path).error());
    auto folder = resolve_directory(bases, *directory, path->value_or(""));
    if (!folder.ok()) return fail(args.error(folder.error()));
    return text_answer(*folder);
  }
  auto path = args.text("path");
  if (!path.ok()) return fail(std::move(path).error());
  if (command == "basename") {
    auto ext = args.optional_text("ext");
    if (!ext.ok()) return fail(std::move(ext).error());
    return text_answer(path_basename(*path, ext->value_or("")));
  }
  if (command == "dirname") return text_answer(path_dirname(*path));
  if (command == "extname") return text_answer(path_extname(*path));
  if (command == "normalize") return text_answer(path_normalize(*path));
  // Only is_absolute is left here. A name added to kCommands without its own branch above would
  // end up here too. The answer is a bare JSON boolean, so it is not quoted.
  return Answer(std::string(path_is_absolute(*path) ? "true" : "false"));
}

}  // namespace launcher
