/*
 * Checks which lines of the settings text count, how their values are parsed, and which files are
 * accepted at all. Most cases run the parser on text in memory, and several compare the whole
 * struct through its operator==, so a field set by accident fails them too. The last two tests use
 * real files in a temporary folder, because the size cap and the file type are the file reader's
 * concern and not the parser's.
 */
#include "launcher/src/display/game_user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

// Ends in a newline, so a test can append a key line directly.
constexpr char kHeader[] = "[/Script/BrackenhueGame.BrackenhueGameUserSettings]\n";

GameUserSettings parsed(const std::string& text) { return parse_game_user_settings(text); }

TEST(GameUserSettings, TakesTheGameSectionValues) {
  const auto s = parsed(std::string(kHeader) +
                        "DisplayID=3\nDisplayIndex=1\nFullscreenMode=2\nbWindowModeChosen=True\n"
                        "ResolutionSizeX=1920\nResolutionSizeY=1080\n");
  // Starts from the defaults and sets each field, so the comparison also fails if one key lands in
  // another's field.
  GameUserSettings want;
  want.read = true;
  want.display_id = "3";
  want.display_index = 1;
  want.fullscreen_mode = 2;
  want.resolution_size_x = 1920;
  want.resolution_size_y = 1080;
  want.window_mode_chosen = true;
  EXPECT_EQ(s, want);
}

TEST(GameUserSettings, SectionsDecideWhichLinesCount) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_id;  // DisplayID taken, "" when skipped
  };
  // Header names match in any letter case, keys only in their exact case. White space around a
  // header, key or value is dropped, but other text after the closing bracket stops the line from
  // opening the section. A section may appear twice: in the "later line wins" case the ids 1 and 3
  // count, 2 does not, and 3 stays.
  const Case cases[] = {
      {"lower-case header", "[/script/brackenhuegame.brackenhuegameusersettings]\nDisplayID=3",
       "3"},
      {"former game name", "[/Script/TindrelGame.TindrelGameUserSettings]\nDisplayID=3", "3"},
      {"padded header and key",
       "  [/Script/BrackenhueGame.BrackenhueGameUserSettings]\t\n DisplayID = 3 ", "3"},
      {"header with a comment",
       "[/Script/BrackenhueGame.BrackenhueGameUserSettings] ; x\nDisplayID=3", ""},
      {"key before any header", "DisplayID=3\n[Other]\n", ""},
      {"other section", "[/Script/Engine.GameUserSettings]\nDisplayID=3", ""},
      {"section left again", std::string(kHeader) + "[Other]\nDisplayID=3", ""},
      {"key in another case", std::string(kHeader) + "displayid=3", ""},
      {"later line wins across sections",
       std::string(kHeader) + "DisplayID=1\n[Other]\nDisplayID=2\n" + kHeader + "DisplayID=3", "3"},
      {"CR LF line ends", "[/Script/BrackenhueGame.BrackenhueGameUserSettings]\r\nDisplayID=3\r\n",
       "3"},
      {"value keeps inner '='", std::string(kHeader) + "DisplayID=a=b", "a=b"},
      {"Unicode white space trimmed", std::string(kHeader) + "DisplayID=\u00a03\u3000", "3"},
      {"byte-order mark kept, so the header is not one",
       "\xef\xbb\xbf[/Script/BrackenhueGame.BrackenhueGameUserSettings]\nDisplayID=3", ""},
  };
  for (const Case& c : cases) {
    const auto s = parsed(c.text);
    // Holds for the skipped lines too, so an empty id comes from the section and key rules and not
    // from rejected text.
    EXPECT_TRUE(s.read) << c.name;
    EXPECT_EQ(s.display_id, c.want_id) << c.name;
  }
}

TEST(GameUserSettings, NumbersAndFlags) {
  struct Case {
    const char* line;
    int32_t display_index;
    std::optional<int32_t> fullscreen_mode;
    uint32_t size_x;
    bool window_mode_chosen;
  };
  // Each row sets one key and expects defaults elsewhere. A number is an optional sign and decimal
  // digits filling the whole trimmed value. Out of range means the default, not a clamp or a wrap:
  // 2147483648 is one past the int32_t maximum and gives -1. The minimum is spelled -2147483647 -
  // 1 because the literal 2147483648 does not fit a 32-bit int, even before the minus applies.
  const Case cases[] = {
      {"DisplayIndex=+2", 2, std::nullopt, 0, false},
      {"DisplayIndex=-7", -7, std::nullopt, 0, false},
      {"DisplayIndex=abc", -1, std::nullopt, 0, false},
      {"DisplayIndex=", -1, std::nullopt, 0, false},
      {"DisplayIndex=-", -1, std::nullopt, 0, false},
      {"DisplayIndex=1.0", -1, std::nullopt, 0, false},
      {"DisplayIndex=2147483647", 2147483647, std::nullopt, 0, false},
      {"DisplayIndex=-2147483648", -2147483647 - 1, std::nullopt, 0, false},
      {"DisplayIndex=2147483648", -1, std::nullopt, 0, false},
      {"DisplayIndex=99999999999999999999999", -1, std::nullopt, 0, false},
      {"FullscreenMode=0", -1, 0, 0, false},
      {"FullscreenMode=007", -1, 7, 0, false},
      {"FullscreenMode=x", -1, std::nullopt, 0, false},
      {"ResolutionSizeX=-1920", -1, std::nullopt, 0, false},
      {"ResolutionSizeX=+1920", -1, std::nullopt, 1920, false},
      {"ResolutionSizeX=4294967295", -1, std::nullopt, 4294967295u, false},
      {"ResolutionSizeX=4294967296", -1, std::nullopt, 0, false},
      {"ResolutionSizeX= 1 2", -1, std::nullopt, 0, false},
      {"bWindowModeChosen=TRUE", -1, std::nullopt, 0, true},
      {"bWindowModeChosen=tRuE", -1, std::nullopt, 0, true},
      {"bWindowModeChosen=1", -1, std::nullopt, 0, false},
      {"bWindowModeChosen=False", -1, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    // The line has no newline after it, so this also covers a last line that ends with the text.
    const auto s = parsed(std::string(kHeader) + c.line);
    EXPECT_EQ(s.display_index, c.display_index) << c.line;
    EXPECT_EQ(s.fullscreen_mode, c.fullscreen_mode) << c.line;
    EXPECT_EQ(s.resolution_size_x, c.size_x) << c.line;
    EXPECT_EQ(s.window_mode_chosen, c.window_mode_chosen) << c.line;
  }
  // A later bad value replaces an earlier good one with the default.
  const auto s = parsed(std::string(kHeader) + "FullscreenMode=0\nFullscreenMode=zero\n");
  // Mode 0 is a valid value, so only an empty optional shows that the bad line replaced it.
  EXPECT_EQ(s.fullscreen_mode, std::nullopt);
}

TEST(GameUserSettings, TextThatIsNotUtf8IsNotRead) {
  // The byte 0xff cannot occur in UTF-8. It spoils the whole text, although the header before it
  // is well formed.
  const auto s = parsed(std::string(kHeader) + "DisplayID=\xff");
  EXPECT_EQ(s, GameUserSettings{});
  EXPECT_TRUE(parsed("").read);
}

TEST(GameUserSettings, ReadsTheFileBelowTheSavedFolder) {
  quarvelle::testing::TempDir dir;
  EXPECT_EQ(read_game_user_settings(dir.path()), GameUserSettings{});  // missing

  const auto file = dir.path() / "Config" / "Mac" / "GameUserSettings.ini";
  EXPECT_EQ(game_user_settings_path(dir.path()), file);
  quarvelle::testing::put_file(file, std::string(kHeader) + "DisplayIndex=4\n");
  auto s = read_game_user_settings(dir.path());
  EXPECT_TRUE(s.read);
  EXPECT_EQ(s.display_index, 4);

  // At the size cap it is read; one byte more and it is not.
  std::string big = std::string(kHeader) + "DisplayIndex=4\n";
  // The padding is one long last line without '=', so it sets no value and DisplayIndex=4 still
  // decides the result.
  big.resize(kMaxGameUserSettingsBytes, ';');
  quarvelle::testing::put_file(file, big);
  EXPECT_EQ(read_game_user_settings(dir.path()).display_index, 4);
  big.push_back(';');
  quarvelle::testing::put_file(file, big);
  // At 1048577 bytes the file is refused whole, not cut at the cap; a cut text would still have
  // given index 4.
  EXPECT_EQ(read_game_user_settings(dir.path()), GameUserSettings{});
}

TEST(GameUserSettings, OnlyARegularFileIsRead) {
  quarvelle::testing::TempDir dir;
  const auto mac = dir.path() / "Config" / "Mac";
  std::filesystem::create_directories(mac / "GameUserSettings.ini");  // a folder
  EXPECT_EQ(read_game_user_settings(dir.path()), GameUserSettings{});
  // The name must be free again, since mkfifo fails on an existing path.
  std::filesystem::remove(mac / "GameUserSettings.ini");
  // A FIFO must not block the reader.
  ASSERT_EQ(::mkfifo((mac / "GameUserSettings.ini").c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a reader that
  // did so would hang.
  EXPECT_EQ(read_game_user_settings(dir.path()), GameUserSettings{});
}

}  // namespace
}  // namespace launcher
