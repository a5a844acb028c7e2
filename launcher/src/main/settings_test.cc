/*
 * Checks reading, writing and locating the launcher settings against real files rather than mocks.
 * The SettingsTest fixture points HOME into a temporary folder, and the paths it hands out hang
 * off that folder, so expected values can be spelled out exactly. Most tests are tables: a loop
 * puts one case's text or environment in place, calls the function and compares the whole Settings
 * record or the exact file text. The save tests go further and look at what stays in the folder
 * after a failure, after an unreadable file and after a process killed halfway. Path warnings and
 * UTF-8 repair need no files or environment and run without the fixture.
 */
#include "launcher/src/main/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/src/main/testing/scoped_env.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;
using testing::ScopedEnv;

// The same pick that the load cases spell in JSON, once as an array with {"windowed": null} and
// once as an object with "mode": "windowed"; all fields must agree with those texts.
const Choice kPick{"3", 1, WindowMode::kWindowed, {1280, 720}};

// Each test gets its own HOME, so the defaults are known and nothing of the
// real account is touched.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // Only names the folder and does not create it, so a test can check that loading leaves the
    // disk alone and that a save makes the missing folders.
    env_.set("HOME", home().string());
    // store_url asks this variable first, so a value inherited from the shell would win over any
    // settings.
    env_.unset("BRACKENHUE_STORE");
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data() const { return home() / "Library" / "Application Support"; }
  fs::path settings_path() const { return data() / "com.brackenhue.launcher" / "settings.json"; }
  // Built by hand instead of through default_settings(), so that a wrong default cannot agree with
  // itself. The flag stays false and both optionals stay empty through the member initializers.
  Settings defaults() const {
    Settings s;
    s.install_dir = (data() / "brackenhue" / "Game").string();
    s.channel = "stable";
    return s;
  }
  // A record with just the two required fields; tests set the flag, store or display on top when
  // they need them.
  static Settings plain(std::string dir, std::string channel) {
    Settings s;
    s.install_dir = std::move(dir);
    s.channel = std::move(channel);
    return s;
  }

  // Declared before env_, so it is ready when the constructor body builds HOME from it, and it is
  // destroyed after env_.
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(SettingsTest, DefaultsFollowHome) {
  EXPECT_EQ(default_settings(), defaults());
  EXPECT_EQ(default_install_dir(), data() / "brackenhue" / "Game");
  EXPECT_EQ(game_saved_dir(), data() / "Epic" / "brackenhue" / "Saved");
  auto config = config_dir("com.brackenhue.launcher");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, data() / "com.brackenhue.launcher");
}

// 0xe9 opens a three-byte sequence, but the next byte is '/', which is no continuation byte. Only
// the lead is replaced, by one U+FFFD, and the slash survives as a separator.
TEST_F(SettingsTest, DefaultInstallDirTextReplacesInvalidBytes) {
  env_.set("HOME", "/home/caf\xe9");
  EXPECT_EQ(default_settings().install_dir,
            "/home/caf\xef\xbf\xbd/Library/Application Support/brackenhue/Game");
}

TEST_F(SettingsTest, EmptyOrMissingHomeFallsBackToTheAccount) {
  ASSERT_TRUE(::getpwuid(::getuid()) != nullptr);
  // Copied into a path at once, because getpwuid may return static storage that a later user
  // database call overwrites.
  const fs::path account = ::getpwuid(::getuid())->pw_dir;
  // Both states must lead to the user database: an empty HOME taken literally would give a
  // relative data folder.
  for (bool empty : {true, false}) {
    if (empty) {
      env_.set("HOME", "");
    } else {
      env_.unset("HOME");
    }
    ASSERT_EQ(home_dir(), account);
    EXPECT_EQ(user_data_dir(), account / "Library" / "Application Support");
  }
}

// Joined blindly, these would leave the intended place: ".." climbs out of the data folder, "" and
// "." name the data folder itself, and "/abs" replaces the whole left side, as the path operator /
// does with an absolute right side.
TEST_F(SettingsTest, ConfigDirRefusesIdentifiersThatAreNotAFolderName) {
  for (std::string_view id : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(config_dir(id).ok());
  }
}

TEST_F(SettingsTest, LoadAcceptsTheObjectAndArrayForms) {
  Settings full = plain("/games/bh", "beta");
  full.channel_chosen = true;
  full.store = "file:///srv/store";
  full.display = kPick;
  Settings with_nulls = plain("/g", "stable");
  struct Case {
    const char* name;
    std::string text;
    Settings want;
  };
  // Absent channelChosen, store and display take false, none and none, so the short forms equal
  // with_nulls. Keys match by exact case: "InstallDir": 5 is just an unknown key, and its wrong
  // type does no harm. In an array the position names the field, so trailing optional ones may be
  // cut off.
  const Case cases[] = {
      {"two keys", R"({"installDir": "/g", "channel": "stable"})", with_nulls},
      {"nulls", R"({"installDir": "/g", "channel": "stable", "store": null, "display": null})",
       with_nulls},
      {"all keys in another order",
       R"({"display": ["3", 1, {"windowed": null}, [1280, 720]], "store": "file:///srv/store",
           "channelChosen": true, "channel": "beta", "installDir": "/games/bh"})",
       full},
      {"unknown keys skipped",
       R"({"extra": {"a": [1, {"b": null}]}, "installDir": "/g", "more": [[], {}],
           "InstallDir": 5, "channel": "stable"})",
       with_nulls},
      {"array of two", R"(["/g", "stable"])", with_nulls},
      {"array of five",
       R"(["/games/bh", "beta", true, "file:///srv/store",
           {"screenId": "3", "screenIndex": 1, "mode": "windowed", "size": [1280, 720]}])",
       full},
      {"array with nulls", R"(["/g", "stable", false, null, null])", with_nulls},
      {"white space around", " \t\r\n{\"installDir\": \"/g\", \"channel\": \"stable\"}\r\n\t ",
       with_nulls},
      {"any channel and folder text", R"({"installDir": "", "channel": "nightly"})",
       plain("", "nightly")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(settings_path(), c.text);
    EXPECT_EQ(load_settings(settings_path()), c.want);
  }
}

TEST_F(SettingsTest, LoadFallsBackToTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Near misses of the accepted forms. An explicit null is fine for store and display but not for
  // channelChosen, which may only be left out. An array needs at least the two required fields and
  // at most five, and the mode name is case sensitive, so "Windowed" spoils the whole record
  // rather than just the display.
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n\t\r "},
      {"byte-order mark", "\xef\xbb\xbf{\"installDir\": \"/g\", \"channel\": \"stable\"}"},
      {"form feed around", "\f{\"installDir\": \"/g\", \"channel\": \"stable\"}"},
      {"top-level string", R"("/g")"},
      {"top-level number", "5"},
      {"null", "null"},
      {"trailing text", R"({"installDir": "/g", "channel": "stable"} x)"},
      {"two values", R"({"installDir": "/g", "channel": "stable"} {})"},
      {"trailing comma", R"({"installDir": "/g", "channel": "stable",})"},
      {"missing channel", R"({"installDir": "/g"})"},
      {"missing installDir", R"({"channel": "stable"})"},
      {"key case differs", R"({"installdir": "/g", "channel": "stable"})"},
      {"channelChosen as text", R"({"installDir": "/g", "channel": "stable",
                                    "channelChosen": "true"})"},
      {"channelChosen null", R"({"installDir": "/g", "channel": "stable", "channelChosen": null})"},
      {"channel twice", R"({"installDir": "/g", "channel": "stable", "channel": "beta"})"},
      {"installDir null", R"({"installDir": null, "channel": "stable"})"},
      {"installDir number", R"({"installDir": 1, "channel": "stable"})"},
      {"store number", R"({"installDir": "/g", "channel": "stable", "store": 1})"},
      {"display broken", R"({"installDir": "/g", "channel": "stable",
                             "display": ["3", 1, "Windowed", [1, 1]]})"},
      {"array of one", R"(["/g"])"},
      {"array of six", R"(["/g", "stable", false, null, null, null])"},
      {"invalid UTF-8", "{\"installDir\": \"/g\xff\", \"channel\": \"stable\"}"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(settings_path(), c.text);
    EXPECT_EQ(load_settings(settings_path()), defaults());
    EXPECT_EQ(file_text(settings_path()), c.text);  // never written back
  }
}

TEST_F(SettingsTest, LoadWithoutFileFolderOrRegularFile) {
  EXPECT_EQ(load_settings(settings_path()), defaults());
  EXPECT_FALSE(fs::exists(settings_path().parent_path()));  // nothing created

  // A folder can be opened for reading, so it is the regular-file check after the open that turns
  // it down.
  fs::create_directories(settings_path());
  EXPECT_EQ(load_settings(settings_path()), defaults());
  // Removes only the empty folder itself; its parent must stay for the pipe made next.
  fs::remove(settings_path());

  // A pipe is not waited on.
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
  // Nobody writes to the pipe, so a blocking open would hang the test here; the non-blocking open
  // returns and the file type check refuses it.
  EXPECT_EQ(load_settings(settings_path()), defaults());
}

// White space after the value is legal, so padding changes the length and nothing else. The object
// is 41 bytes; with 1,048,535 spaces it is exactly 1,048,576 bytes and still read, and one more
// space brings the defaults.
TEST_F(SettingsTest, LoadReadsAtMostTheCap) {
  const std::string object = R"({"installDir": "/g", "channel": "stable"})";
  std::string at_cap = object + std::string(kMaxSettingsFileBytes - object.size(), ' ');
  put_file(settings_path(), at_cap);
  EXPECT_EQ(load_settings(settings_path()), plain("/g", "stable"));

  put_file(settings_path(), at_cap + " ");
  EXPECT_EQ(load_settings(settings_path()), defaults());
}

TEST_F(SettingsTest, WrittenFormIsPrettyInFieldOrder) {
  // Quotes and a line feed in the folder text must come out escaped, while the ü in the store
  // below stays as plain UTF-8.
  Settings s = plain("/Users/p/Games/\"bh\"\n", "beta");
  s.channel_chosen = true;
  s.store = "https://store.example/ü";
  s.display = Choice{"id-7", -1, WindowMode::kFullscreen, {3840, 2160}};
  EXPECT_EQ(settings_json(s),
            "{\n"
            "  \"installDir\": \"/Users/p/Games/\\\"bh\\\"\\n\",\n"
            "  \"channel\": \"beta\",\n"
            "  \"channelChosen\": true,\n"
            "  \"store\": \"https://store.example/ü\",\n"
            "  \"display\": {\n"
            "    \"screenId\": \"id-7\",\n"
            "    \"screenIndex\": -1,\n"
            "    \"mode\": \"fullscreen\",\n"
            "    \"size\": [\n"
            "      3840,\n"
            "      2160\n"
            "    ]\n"
            "  }\n"
            "}");

  // An absent store and display leave no key behind, but channelChosen is written even when false.
  EXPECT_EQ(
      settings_json(plain("/g", "stable")),
      "{\n  \"installDir\": \"/g\",\n  \"channel\": \"stable\",\n  \"channelChosen\": false\n}");
  // Empty is not the same as none: store_url uses an empty store as it is but replaces a missing
  // one by the built-in address, so the key must survive a save.
  Settings empty_store = plain("/g", "stable");
  empty_store.store = "";
  EXPECT_EQ(
      settings_json(empty_store),
      "{\n  \"installDir\": \"/g\",\n  \"channel\": \"stable\",\n  \"channelChosen\": false,\n"
      "  \"store\": \"\"\n}");
}

TEST_F(SettingsTest, WriteCreatesTheFolderAndReadsBack) {
  Settings s = plain("/g", "beta");
  s.store = "";
  s.display = kPick;
  ASSERT_FALSE(fs::exists(settings_path().parent_path()));
  auto written = write_settings_file(settings_path(), s);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(file_text(settings_path()), settings_json(s));
  EXPECT_EQ(load_settings(settings_path()), s);
  EXPECT_FALSE(fs::exists(settings_path().parent_path() / "settings.json.tmp"));

  // An unknown key read from the file is gone after the next save.
  put_file(settings_path(), R"({"installDir": "/g", "channel": "stable", "x": [1]})");
  // The record has no place for unknown keys, so a load followed by a save normalizes the file to
  // the known fields.
  ASSERT_TRUE(write_settings_file(settings_path(), load_settings(settings_path())).ok());
  EXPECT_EQ(file_text(settings_path()), settings_json(plain("/g", "stable")));
}

TEST_F(SettingsTest, WriteFailuresAnswerTheSystemErrorAndLeaveTheFile) {
  // The configuration folder cannot be made: a file stands in its way.
  put_file(data(), "not a folder");
  // Making the parent folders is the first step of a save, so it fails here before a temporary
  // file is opened.
  auto blocked = write_settings_file(settings_path(), plain("/g", "stable"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  fs::remove(data());

  // The rename fails: settings.json is a folder with something in it.
  fs::create_directories(settings_path() / "inside");
  // A folder is not a regular file, so it is not moved aside as settings.json.bad. The save goes
  // on to write the temporary file in full, and only the rename over the folder fails.
  auto renamed = write_settings_file(settings_path(), plain("/g", "stable"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(settings_path() / "inside"));
  // The temporary file stays and is simply rewritten by the next save.
  const fs::path tmp = settings_path().parent_path() / "settings.json.tmp";
  EXPECT_EQ(file_text(tmp), settings_json(plain("/g", "stable")));
  fs::remove_all(settings_path());
  // The leftover temporary file is opened with truncation, so the old text cannot show through,
  // and the rename then takes it away.
  ASSERT_TRUE(write_settings_file(settings_path(), plain("/h", "beta")).ok());
  EXPECT_EQ(load_settings(settings_path()), plain("/h", "beta"));
  EXPECT_FALSE(fs::exists(tmp));
}

// A settings file the launcher could not read made it fall back to the
// defaults; the next save keeps that file as settings.json.bad (one copy,
// the latest) instead of overwriting the player's folder, channel and store.
TEST_F(SettingsTest, ASaveKeepsAnUnreadableFileAsBad) {
  const fs::path bad = settings_path().parent_path() / "settings.json.bad";
  struct Case {
    std::string name;
    std::string file;  // "<none>": no file at all
    // Whether the file should turn up as settings.json.bad after the save.
    bool kept;
  };
  const std::string good = settings_json(plain("/games/mine", "beta"));
  const Case cases[] = {
      {"broken JSON", R"({"installDir": "/games/mine", "channel": )", true},
      {"empty", "", true},
      {"not a settings record", R"({"installDir": 7})", true},
      {"too long", std::string(kMaxSettingsFileBytes + 1, ' '), true},
      {"readable", good, false},
      {"none", "<none>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder, since a settings.json.bad from an earlier case would spoil the
    // check that none was made.
    fs::remove_all(settings_path().parent_path());
    if (c.file != "<none>") put_file(settings_path(), c.file);
    auto written = write_settings_file(settings_path(), defaults());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(load_settings(settings_path()), defaults());
    if (c.kept) {
      // The file is moved aside by a rename, so its bytes must be unchanged, even when it is empty
      // or over the size limit.
      EXPECT_EQ(file_text(bad), c.file);
    } else {
      EXPECT_FALSE(fs::exists(bad));
    }
  }
  // One copy: the latest unreadable file replaces the older one, and a
  // save over a good file leaves it alone.
  put_file(settings_path(), "first");
  // "first" is not JSON, so this save moves it aside; the save after "second" does the same and
  // replaces that copy.
  ASSERT_TRUE(write_settings_file(settings_path(), defaults()).ok());
  put_file(settings_path(), "second");
  ASSERT_TRUE(write_settings_file(settings_path(), defaults()).ok());
  // The file in place now is the good one from the save before, so nothing is moved and "second"
  // must stay.
  ASSERT_TRUE(write_settings_file(settings_path(), plain("/g", "beta")).ok());
  EXPECT_EQ(file_text(bad), "second");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_path().parent_path())) {
    ++files;
  }
  // The count also shows that no temporary file was left behind.
  EXPECT_EQ(files, 2u) << "settings.json and one settings.json.bad";
}

// A save flushes the new file before its rename and the folder after it,
// so that a power loss cannot leave an empty settings file; a process
// killed at any of its changes leaves the old file or the new one.
TEST_F(SettingsTest, ASaveIsFlushedAndLeavesTheOldFileOrTheNew) {
  const Settings old_settings = plain("/games/old", "stable");
  const Settings new_settings = plain("/games/new", "beta");
  // Creates the folder and a readable file up front, so the counted save below neither makes
  // folders nor moves a bad file aside, which would add to the five changes.
  ASSERT_TRUE(write_settings_file(settings_path(), old_settings).ok());
  // A limit that no save reaches, so this run only counts the changes and completes.
  quarvelle::testing::arm_crash_after(INT64_MAX);
  ASSERT_TRUE(write_settings_file(settings_path(), new_settings).ok());
  quarvelle::testing::disarm();
  // Create the temporary file, write it, flush it, rename it, flush the
  // folder.
  const int64_t changes = quarvelle::testing::mutations_so_far();
  EXPECT_EQ(changes, 5);
  // Stops the save at each of its five changes in turn, n being 0 to 4.
  for (int64_t n = 0; n < changes; ++n) {
    SCOPED_TRACE(n);
    // Puts the old record back, because a child killed after its rename has already left the new
    // one.
    ASSERT_TRUE(write_settings_file(settings_path(), old_settings).ok());
    // The kill ends the process, so the save runs in a child and the parent looks at what is on
    // disk.
    auto end = quarvelle::testing::run_in_child([&] {
      quarvelle::testing::arm_crash_after(n);
      (void)write_settings_file(settings_path(), new_settings);
    });
    EXPECT_TRUE(end.killed);
    const Settings after = load_settings(settings_path());
    // A missing, empty or half-written file would load as the defaults, whose folder lies under
    // HOME and so equals neither record.
    EXPECT_TRUE(after == old_settings || after == new_settings);
  }
}

TEST_F(SettingsTest, StoreUrlPrefersEnvironmentThenSettingsThenBuiltIn) {
  Settings none = plain("/g", "stable");
  Settings empty = none;
  empty.store = "";
  Settings named = none;
  named.store = "file:///srv/store";
  struct Case {
    const char* name;
    // None means unset, which must be told apart from set but empty: the empty value wins over the
    // settings.
    std::optional<std::string> env;
    Settings settings;
    std::string want;
  };
  const std::string built_in(default_store_url());
  // A variable that is not valid UTF-8 is passed over rather than repaired: 0xff never occurs in
  // UTF-8, and 0xc3 alone lacks its second byte. The choice then falls to the settings, or to the
  // built-in address when they name no store.
  const Case cases[] = {
      {"nothing set", std::nullopt, none, built_in},
      {"settings store", std::nullopt, named, "file:///srv/store"},
      {"settings store empty", std::nullopt, empty, ""},
      {"environment wins", "/local/store", named, "/local/store"},
      {"environment empty wins", "", named, ""},
      {"environment not UTF-8 is unset", "/st\xffore", named, "file:///srv/store"},
      {"environment not UTF-8, no store", "\xc3", none, built_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      env_.set("BRACKENHUE_STORE", *c.env);
    } else {
      env_.unset("BRACKENHUE_STORE");
    }
    EXPECT_EQ(store_url(c.settings), c.want);
  }
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
}

TEST(TranslocationTest, ReadOnlyPlacesGetTheMessage) {
  const std::string message =
      "Move brackenhue Launcher to the Applications folder and open it from there: macOS runs it "
      "from a read-only copy here, so it cannot update itself.";
  struct Case {
    const char* path;
    bool warned;
  };
  // The slashes in the two patterns matter: "/Volumes" and "/x/AppTranslocation" end without one
  // and do not match. "/Volumes/" counts only at the start of the path and in this case, while
  // "/AppTranslocation/" counts anywhere. The path with 0xff still warns, as the bad byte is
  // replaced before the search.
  const Case cases[] = {
      {"/Volumes/brackenhue/brackenhue Launcher.app/Contents/MacOS/brackenhue", true},
      {"/private/var/folders/x/T/AppTranslocation/ABC-123/d/brackenhue Launcher.app/Contents/"
       "MacOS/brackenhue",
       true},
      {"/x\xff/AppTranslocation/y", true},
      {"/Applications/brackenhue Launcher.app/Contents/MacOS/brackenhue", false},
      {"/Volumes", false},
      {"/volumes/x/brackenhue", false},
      {"/Users/p/Volumes/brackenhue", false},
      {"/x/AppTranslocation", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto warning = translocation_warning(c.path);
    ASSERT_EQ(warning.has_value(), c.warned);
    if (warning) {
      EXPECT_EQ(*warning, message);
    }
  }
}

TEST(LossyUtf8Test, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";
  // In "a\xe2\x82z" the lead wants three bytes and 0x82 fits, so both go as one unit before z.
  // After 0xed the second byte may be at most 0x9f, so 0xa0 does not fit and the three bytes are
  // replaced one by one. In the last case "(" breaks the sequence and must be kept, not swallowed
  // with the lead.
  const Case cases[] = {
      {"plain /path", "plain /path"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
      {"a\xffz", "a" + r + "z"},
      {"a\xe2\x82z", "a" + r + "z"},      // cut short: one replacement
      {"a\xe2\x82", "a" + r},             // cut short by the end
      {"a\xf0\x9f\x8ez", "a" + r + "z"},  // four-byte form cut short
      {"\xc0\xaf", r + r},                // overlong lead: byte by byte
      {"\xed\xa0\x80", r + r + r},        // encoded surrogate
      {"\x80\x80", r + r},                // stray continuation bytes
      {"\xe2\x28\xa1", r + "(" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace launcher
