/*
 * Runs the display commands' work on made-up screens and saved settings and compares the answers.
 * The helpers screen, two_screens and saved build the inputs; one test writes a real settings file
 * into a temporary folder to cover the path from disk to answer. Store takes the place of the
 * settings save, recording what set_display_blocking gives it or failing on request. Many expected
 * sizes rest on the mode lists and work areas in two_screens, so the two must change together.
 */
#include "launcher/src/display/display_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

using Sizes = std::vector<PixelSize>;

ScreenRecord screen(std::string id, int32_t index, PixelSize pixel, PixelSize visible,
                    Sizes modes = {}) {
  ScreenRecord s;
  s.id = std::move(id);
  s.name = "Screen " + s.id;
  s.index = index;
  // Index 0 is made the primary screen; a test that needs none clears the flag itself.
  s.primary = index == 0;
  s.pixel_size = pixel;
  s.visible_size = visible;
  s.modes = std::move(modes);
  return s;
}

// Screen id 1 at index 0, id 3 at index 1 (work area 2560 x 1410).
std::vector<ScreenRecord> two_screens() {
  return {screen("1", 0, {1920, 1080}, {1920, 1050}, {{1920, 1080}, {1280, 720}}),
          screen("3", 1, {2560, 1440}, {2560, 1410}, {{2560, 1440}, {1920, 1080}, {1600, 900}})};
}

GameUserSettings saved(std::string id, int32_t index, std::optional<int32_t> fullscreen_mode,
                       bool chosen, PixelSize size) {
  GameUserSettings s;
  // Marks the file as read, without which the choice ignores the remaining fields.
  s.read = true;
  s.display_id = std::move(id);
  s.display_index = index;
  s.fullscreen_mode = fullscreen_mode;
  s.window_mode_chosen = chosen;
  s.resolution_size_x = size.width;
  s.resolution_size_y = size.height;
  return s;
}

TEST(DisplayStatus, SavedSettingsPickScreenModeAndSize) {
  const auto screens = two_screens();
  // Rows run through the rules for the screen, the mode and the size. Where the saved index is
  // wrong, the expected one is that of the screen found, as with id 3 saved at 0 and answered at
  // 1. In the last row a height of 1440 does not fit the 1410 of the work area, so the window
  // drops to 1920 x 1200.
  const struct {
    const char* name;
    GameUserSettings in;
    Choice want;
  } cases[] = {
      {"windowed on the saved screen",
       saved("3", 1, 2, true, {1920, 1080}),
       {"3", 1, WindowMode::kWindowed, {1920, 1080}}},
      {"window mode not chosen",
       saved("3", 1, 2, false, {1920, 1080}),
       {"3", 1, WindowMode::kBorderless, {2560, 1440}}},
      {"another mode number",
       saved("3", 1, 1, true, {1920, 1080}),
       {"3", 1, WindowMode::kBorderless, {2560, 1440}}},
      {"mode not set",
       saved("3", 1, std::nullopt, true, {1920, 1080}),
       {"3", 1, WindowMode::kBorderless, {2560, 1440}}},
      {"fullscreen at a listed size",
       saved("3", 1, 0, true, {1600, 900}),
       {"3", 1, WindowMode::kFullscreen, {1600, 900}}},
      {"fullscreen at an unlisted size",
       saved("3", 1, 0, true, {1700, 900}),
       {"3", 1, WindowMode::kFullscreen, {2560, 1440}}},
      {"id at another index",
       saved("3", 0, 2, true, {1280, 720}),
       {"3", 1, WindowMode::kWindowed, {1280, 720}}},
      {"id gone, index names a screen",
       saved("9", 1, 0, true, {1920, 1080}),
       {"3", 1, WindowMode::kFullscreen, {1920, 1080}}},
      {"id gone, index beyond the list",
       saved("9", 5, 2, true, {1280, 720}),
       {"1", 0, WindowMode::kWindowed, {1280, 720}}},
      {"no id, index",
       saved("", 1, 2, true, {1280, 720}),
       {"3", 1, WindowMode::kWindowed, {1280, 720}}},
      {"windowed size too large for the work area",
       saved("3", 1, 2, true, {2560, 1440}),
       {"3", 1, WindowMode::kWindowed, {1920, 1200}}},
  };
  for (const auto& c : cases) {
    const DisplayStatus st = display_status_of(screens, std::nullopt, c.in);
    EXPECT_EQ(st.current, c.want) << c.name;
    // The source stays saved even where a fallback rule found the screen: it tells that the file
    // was read, not that its screen matched.
    EXPECT_EQ(st.source, DisplaySource::kSaved) << c.name;
  }
}

TEST(DisplayStatus, DefaultsWithoutTheGamesFile) {
  // Values of a file that was not read are ignored.
  GameUserSettings unread = saved("3", 1, 2, true, {1920, 1080});
  // The other fields keep usable values: if they were followed, the answer would be screen 3 in a
  // window, not screen 1 borderless.
  unread.read = false;
  const DisplayStatus st = display_status_of(two_screens(), std::nullopt, unread);
  EXPECT_EQ(st.current, (Choice{"1", 0, WindowMode::kBorderless, {1920, 1080}}));
  EXPECT_EQ(st.source, DisplaySource::kDefault);

  // Without a primary screen the first one is taken.
  auto screens = two_screens();
  screens[0].primary = false;
  // Neither screen is primary now and id 3 stands first, so the answer below follows list order
  // and not index 0.
  std::swap(screens[0], screens[1]);
  EXPECT_EQ(display_status_of(screens, std::nullopt, {}).current->screen_id, "3");
}

TEST(DisplayStatus, PendingPickWinsWhileItsScreenIsConnected) {
  // The pick carries an outdated index 4; the answer must show the connected screen's 1. The file
  // names the other screen and another mode, so the two sources cannot be confused.
  const Choice pending{"3", 4, WindowMode::kWindowed, {1280, 720}};
  const GameUserSettings file = saved("1", 0, 0, true, {1920, 1080});

  DisplayStatus st = display_status_of(two_screens(), pending, file);
  EXPECT_EQ(st.current, (Choice{"3", 1, WindowMode::kWindowed, {1280, 720}}));
  EXPECT_EQ(st.source, DisplaySource::kPending);

  // Unplugged: the game's file decides; plugged in again: pending again.
  const std::vector<ScreenRecord> only_first = {two_screens()[0]};
  // The same pick is passed although screen 3 is gone: it is passed over, not lost, and counts
  // again in the last line once the screen is back.
  st = display_status_of(only_first, pending, file);
  EXPECT_EQ(st.current, (Choice{"1", 0, WindowMode::kFullscreen, {1920, 1080}}));
  EXPECT_EQ(st.source, DisplaySource::kSaved);
  st = display_status_of(only_first, pending, GameUserSettings{});
  EXPECT_EQ(st.source, DisplaySource::kDefault);
  EXPECT_EQ(display_status_of(two_screens(), pending, file).source, DisplaySource::kPending);
}

TEST(DisplayStatus, NoScreens) {
  const Choice pending{"3", 1, WindowMode::kWindowed, {1280, 720}};
  // A pending pick and saved settings both exist, yet neither gives a choice without a screen.
  DisplayStatus st = display_status_of({}, pending, saved("3", 1, 2, true, {1920, 1080}));
  EXPECT_TRUE(st.screens.empty());
  EXPECT_EQ(st.current, std::nullopt);
  EXPECT_EQ(st.source, DisplaySource::kSaved);
  EXPECT_EQ(write_display_status(st), R"({"screens":[],"current":null,"source":"saved"})");
  EXPECT_EQ(display_status_of({}, std::nullopt, {}).source, DisplaySource::kDefault);
}

TEST(DisplayStatus, WritesTheAnswer) {
  auto screens = two_screens();
  screens.resize(1);
  screens[0].modes = {{1920, 1080}, {1600, 900}, {1280, 720}};
  // One pixel more than 1280 x 720 both ways, which leaves that as the sole window size expected
  // below.
  screens[0].visible_size = {1281, 721};
  const DisplayStatus st = display_status_of(screens, std::nullopt, {});
  EXPECT_EQ(write_display_status(st),
            R"({"screens":[{"id":"1","index":0,"name":"Screen 1","size":[1920,1080],)"
            R"("workArea":[1281,721],"primary":true,)"
            R"("fullscreenSizes":[[1920,1080],[1600,900],[1280,720]],"windowSizes":[[1280,720]]}],)"
            R"("current":{"screenId":"1","screenIndex":0,"mode":"borderless","size":[1920,1080]},)"
            R"("source":"default"})");
  EXPECT_TRUE(quarvelle::parse_json(write_display_status(st)).ok());
}

TEST(DisplayStatus, ReadsTheGamesFileFromTheSavedFolder) {
  quarvelle::testing::TempDir dir;
  const auto screens = two_screens();
  // No file exists yet, so this call must give the default; the call after the write must find the
  // new file.
  EXPECT_EQ(display_status_blocking(screens, std::nullopt, dir.path()).source,
            DisplaySource::kDefault);
  // The CRLF line ends and the capitalised True are part of the test: a carriage return left on a
  // value would spoil the id and the numbers.
  quarvelle::testing::put_file(
      dir.path() / "Config/Mac/GameUserSettings.ini",
      "[/Script/BrackenhueGame.BrackenhueGameUserSettings]\r\nDisplayID=3\r\nDisplayIndex=1\r\n"
      "FullscreenMode=2\r\nbWindowModeChosen=True\r\nResolutionSizeX=1920\r\n"
      "ResolutionSizeY=1080\r\n");
  const DisplayStatus st = display_status_blocking(screens, std::nullopt, dir.path());
  EXPECT_EQ(st.source, DisplaySource::kSaved);
  EXPECT_EQ(st.current, (Choice{"3", 1, WindowMode::kWindowed, {1920, 1080}}));
  ASSERT_EQ(st.screens.size(), 2u);
  EXPECT_EQ(st.screens[1], screen_entry(screens[1]));
}

// The store function of set_display, recording what it was given.
struct Store {
  // Holds the last choice stored; empty means that nothing was stored.
  std::optional<Choice> stored;
  // When set, a store call answers this text and records nothing.
  std::optional<std::string> fail;
  StoreDisplayChoice fn() {
    // The function captures this, so the Store must outlive it.
    return [this](const Choice& c) -> quarvelle::Expected<void, std::string> {
      if (fail) return quarvelle::unexpected(*fail);
      stored = c;
      return {};
    };
  }
};

TEST(SetDisplay, StoresTheFittedChoice) {
  Store store;
  // Screen id 3 moved to index 1; fullscreen at a size no mode has.
  auto got = set_display_blocking(false, two_screens(),
                                  Choice{"3", 7, WindowMode::kFullscreen, {1, 1}}, store.fn());
  // Index 7 is corrected to 1, and 1 x 1, which is no mode of the screen, becomes the native 2560
  // x 1440.
  const Choice want{"3", 1, WindowMode::kFullscreen, {2560, 1440}};
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(store.stored, want);
}

TEST(SetDisplay, RefusalsStoreNothing) {
  const Choice pick{"3", 1, WindowMode::kWindowed, {1280, 720}};
  Store store;
  // The pick itself would fit these screens, so the refusal comes from the playing flag alone.
  auto got = set_display_blocking(true, two_screens(), pick, store.fn());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Close the game first: it keeps its own display settings while it runs");

  got = set_display_blocking(false, {}, pick, store.fn());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "That screen is no longer connected");
  EXPECT_EQ(store.stored, std::nullopt);

  // The expected text is the one the store was given, so this checks that it passes through
  // unchanged, not how it is worded.
  store.fail = quarvelle::UpdateError::io(28).text();
  got = set_display_blocking(false, two_screens(), pick, store.fn());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), *store.fail);
  // The same Store served the three calls, so an empty value here covers them together.
  EXPECT_EQ(store.stored, std::nullopt);
}

}  // namespace
}  // namespace launcher
