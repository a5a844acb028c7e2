/*
 * Checks the path helpers from the bottom up: first the text operations, then the named folders
 * built on them, then the JSON command layer, and last the bases read from the running process.
 * The tables and the fixed value of bases() keep all but the last test independent of the machine.
 * The last test sets HOME and TMPDIR and reads /proc, so it needs Linux.
 */
#include "launcher/src/shell/path_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/src/main/testing/scoped_env.h"

namespace launcher {
namespace {

// Views are enough here because the rows hold string literals, which live as long as the program.
struct TextCase {
  std::string_view in;
  std::string_view want;
};

// In "../a/../../b" the first ".." stays, "a" is cancelled by the second, and the third has
// nothing left to cancel, so it stays too: "../../b". With a root, as in "/a/../..", the surplus
// ".." is dropped instead. "a/../" gives "./" because the trailing "/" is kept even when no
// segment is left.
TEST(PathHelpers, Normalize) {
  const TextCase kCases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c", "/a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/b/", "a/b/"},
      {"a/..", "."},
      {"a/../", "./"},
      {"../a/../../b", "../../b"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/../../", "/"},
      {"a/./b/.", "a/b"},
      {"..", ".."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const TextCase& c : kCases) EXPECT_EQ(path_normalize(c.in), c.want) << c.in;
}

// These three do not normalise: "x/.." has the last segment ".." and the folder "x". The rows with
// dots fix the edge of extname: "." and ".." have no extension, while in "..." the last dot is not
// the leading one and so counts as ".".
TEST(PathHelpers, DirnameBasenameExtname) {
  struct Case {
    std::string_view path, dir, base, ext;
  };
  const Case kCases[] = {
      {"", ".", "", ""},
      {"/", "/", "", ""},
      {"///", "/", "", ""},
      {"a", ".", "a", ""},
      {"a/", ".", "a", ""},
      {"/a", "/", "a", ""},
      {"/a/b.tar.gz", "/a", "b.tar.gz", ".gz"},
      {"/a//b/", "/a", "b", ""},
      {"a/b/c.", "a/b", "c.", "."},
      {"/home/.profile", "/home", ".profile", ""},
      {"/home/.profile.old", "/home", ".profile.old", ".old"},
      {"x/..", "x", "..", ""},
      {"x/.", "x", ".", ""},
      {"x/...", "x", "...", "."},
      {"Game.app/Contents/MacOS/Game", "Game.app/Contents/MacOS", "Game", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(path_basename("/a/b.html", ".html"), "b");
  // The trailing "/" goes first, then `ext` is cut as plain text. No dot is added to it, so "html"
  // leaves the dot of "b.html" behind.
  EXPECT_EQ(path_basename("/a/b.html/", "html"), "b.");
  EXPECT_EQ(path_basename("/a/.html", ".html"), ".html");  // never all of it
  EXPECT_EQ(path_basename("/a/b.html", ".htm"), "b.html");
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
  // "~" is an ordinary character here; no home folder is put in its place.
  EXPECT_FALSE(path_is_absolute("~/a"));
}

TEST(PathHelpers, JoinAndResolve) {
  EXPECT_EQ(path_join({}), ".");
  EXPECT_EQ(path_join({"", ""}), ".");
  EXPECT_EQ(path_join({"/a", "b", "../c/", ""}), "/a/c/");
  // join does not start again at an absolute text: "a" and "/b" make "a//b", which normalises to
  // "a/b". resolve does start again, as the row with "/b" below shows.
  EXPECT_EQ(path_join({"a", "/b"}), "a/b");
  EXPECT_EQ(path_join({"a", ".."}), ".");

  // The same texts as in the join case above, but resolve drops the trailing "/".
  EXPECT_EQ(path_resolve({"/a", "b", "../c/"}, "/work"), "/a/c");
  EXPECT_EQ(path_resolve({"a", "/b", "c"}, "/work"), "/b/c");
  EXPECT_EQ(path_resolve({"a", "b"}, "/work/x"), "/work/x/a/b");
  EXPECT_EQ(path_resolve({}, "/work/"), "/work");
  // The empty text adds nothing, and "/work/../.." would climb above the root, so it ends at "/".
  EXPECT_EQ(path_resolve({"", "../.."}, "/work"), "/");
  // An absolute text makes the working folder unnecessary, so an empty one is no error here; the
  // relative "a" on the next line has nothing to stand on.
  EXPECT_EQ(path_resolve({"/"}, ""), "/");
  EXPECT_EQ(path_resolve({"a"}, ""), std::nullopt);
}

// Returns a new value at each call, so a test can clear or spoil one field without touching the
// others.
PathBases bases() {
  PathBases b;
  b.home = "/home/ada";
  b.data = "/home/ada/Library/Application Support";
  b.app_config = "/home/ada/Library/Application Support/com.brackenhue.launcher";
  b.identifier = "com.brackenhue.launcher";
  b.temp = "/tmp";
  b.program_folder = "/opt/brackenhue";
  b.working_folder = "/work";
  return b;
}

TEST(PathHelpers, NamedFolders) {
  const TextCase kCases[] = {
      {"home", "/home/ada"},
      {"config", "/home/ada/Library/Application Support"},
      {"data", "/home/ada/Library/Application Support"},
      {"localData", "/home/ada/Library/Application Support"},
      {"appConfig", "/home/ada/Library/Application Support/com.brackenhue.launcher"},
      {"appData", "/home/ada/Library/Application Support/com.brackenhue.launcher"},
      {"appLocalData", "/home/ada/Library/Application Support/com.brackenhue.launcher"},
      {"cache", "/home/ada/Library/Caches"},
      {"appCache", "/home/ada/Library/Caches/com.brackenhue.launcher"},
      {"appLog", "/home/ada/Library/Logs/com.brackenhue.launcher"},
      {"audio", "/home/ada/Music"},
      {"desktop", "/home/ada/Desktop"},
      {"document", "/home/ada/Documents"},
      {"download", "/home/ada/Downloads"},
      {"font", "/home/ada/Library/Fonts"},
      {"picture", "/home/ada/Pictures"},
      {"public", "/home/ada/Public"},
      {"video", "/home/ada/Movies"},
      {"temp", "/tmp"},
      {"resource", "/opt/brackenhue"},
  };
  for (const TextCase& c : kCases) {
    auto got = resolve_directory(bases(), c.in, "");
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(*resolve_directory(bases(), "appConfig", "settings.json"),
            "/home/ada/Library/Application Support/com.brackenhue.launcher/settings.json");
  // The leading "/" of `path` does not lead out of the named folder: "/home/ada//x/../y/" loses
  // the double "/" and "x/..", and keeps its trailing "/".
  EXPECT_EQ(*resolve_directory(bases(), "home", "/x/../y/"), "/home/ada/y/");

  // Names are matched exactly, so "Home" and "appconfig" are refused although they differ from
  // real names in case alone.
  for (const char* none : {"executable", "runtime", "template", "Home", "", "appconfig"}) {
    auto got = resolve_directory(bases(), none, "");
    ASSERT_FALSE(got.ok()) << none;
    // rfind from position 0 finds the text at the very start or not at all; the rest of the
    // message holds the refused name.
    EXPECT_EQ(got.error().rfind("no folder is named \"", 0), 0u) << got.error();
  }
  // appLog is built from `home`, so an identifier alone is not enough to know it.
  PathBases homeless = bases();
  homeless.home.clear();
  EXPECT_EQ(resolve_directory(homeless, "appLog", "").error(), "the appLog folder is not known");
  PathBases latin1 = bases();
  // In UTF-8 the byte e9 opens a sequence of three bytes, and here nothing follows it.
  latin1.home = "/home/caf\xe9";
  EXPECT_EQ(resolve_directory(latin1, "document", "").error(),
            "the name of the document folder is not UTF-8 text");
}

TEST(PathHelpers, AnswersCommands) {
  struct Case {
    std::string_view command, args, answer;
  };
  const Case kAnswered[] = {
      {"basename", R"({"path":"/a/b.txt"})", R"("b.txt")"},
      {"basename", R"({"path":"/a/b.txt","ext":".txt"})", R"("b")"},
      {"basename", R"({"path":"/a/b.txt","ext":null})", R"("b.txt")"},
      {"dirname", R"({"path":"/a/b.txt"})", R"("/a")"},
      {"extname", R"({"path":"/a/b.txt"})", R"(".txt")"},
      {"is_absolute", R"({"path":"/a"})", "true"},
      {"is_absolute", R"({"path":"a"})", "false"},
      {"normalize", R"({"path":"a//\"b\"/../c"})", R"("a/c")"},
      {"join", R"({"paths":["a","b\u0000c"]})", R"("a/b\u0000c")"},
      {"resolve", R"({"paths":["x","y"]})", R"("/work/x/y")"},
      {"resolve_directory", R"({"directory":"appLog"})",
       R"("/home/ada/Library/Logs/com.brackenhue.launcher")"},
      {"resolve_directory", R"({"directory":"home","path":"é.txt"})", R"("/home/ada/é.txt")"},
  };
  for (const Case& c : kAnswered) {
    auto got = answer_path_command(c.command, c.args, bases());
    ASSERT_TRUE(got) << c.command;
    ASSERT_TRUE(got->ok()) << c.command << " " << c.args << ": " << got->error();
    // The first star opens the optional, the second the Expected inside it.
    EXPECT_EQ(**got, c.answer) << c.command << " " << c.args;
  }
  PathBases nowhere = bases();
  nowhere.working_folder.clear();
  // The `resolve` row is the one that needs the empty working folder; the others are refused for
  // their arguments.
  const Case kRefused[] = {
      {"basename", "{}", "command plugin:path|basename: `path` must be a text"},
      {"basename", R"({"path":"a","ext":1})", "command plugin:path|basename: `ext` must be a text"},
      {"join", R"({"paths":"a"})", "command plugin:path|join: `paths` must be a list of texts"},
      {"resolve", R"({"paths":["a"]})",
       "command plugin:path|resolve: the working folder is not known"},
      {"resolve_directory", R"({"directory":"runtime"})",
       "command plugin:path|resolve_directory: no folder is named \"runtime\""},
      {"dirname", "[]", "command plugin:path|dirname: arguments must be an object"},
  };
  for (const Case& c : kRefused) {
    auto got = answer_path_command(c.command, c.args, nowhere);
    ASSERT_TRUE(got) << c.command;
    ASSERT_FALSE(got->ok()) << c.command << " " << c.args;
    EXPECT_EQ(got->error(), c.answer);
  }
  // An empty optional means "not a path command", which a caller can tell apart from a path
  // command that failed.
  EXPECT_FALSE(answer_path_command("set_title", "{}", bases()));
  EXPECT_FALSE(answer_path_command("", "{}", bases()));
}

TEST(PathHelpers, BasesOfThisProcess) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/ada");
  env.set("TMPDIR", "/var/tmp/x");
  PathBases b = current_path_bases("com.brackenhue.launcher");
  EXPECT_EQ(b.home, "/home/ada");
  EXPECT_EQ(b.data, "/home/ada/Library/Application Support");
  EXPECT_EQ(b.app_config, "/home/ada/Library/Application Support/com.brackenhue.launcher");
  EXPECT_EQ(b.identifier, "com.brackenhue.launcher");
  EXPECT_EQ(b.temp, "/var/tmp/x");
  EXPECT_EQ(b.working_folder, std::filesystem::current_path().string());
  // readlink writes no closing NUL, so the buffer starts zeroed and its last byte is held back.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(b.program_folder, std::filesystem::path(exe).parent_path().string());

  env.unset("TMPDIR");
  EXPECT_EQ(current_path_bases("x").temp, "/tmp");
  env.set("TMPDIR", "");
  EXPECT_EQ(current_path_bases("x").temp, "/tmp");
  // An identifier that is no folder name gives no configuration folder.
  EXPECT_EQ(current_path_bases("a/b").app_config, "");
}

}  // namespace
}  // namespace launcher
