/*
 * Tests the display code on made-up screens, from rounding and record building up to choosing a
 * window size and finding a saved screen again. The Screens tests start from raw values, a fake
 * source or a hand-written task runner, while the SizeLists and ResolveDisplayChoice tests start
 * from finished records or plain sizes. The later functions build on the earlier ones: resolving a
 * choice also fits its size to the screen found, and a windowed size that does not fit falls back
 * to the first entry of the window size list.
 */
#include "launcher/src/display/screens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <thread>

namespace launcher {

// GoogleTest finds this by argument-dependent lookup, so it stays in launcher itself; inside the
// unnamed namespace below, the lookup would miss it and failures would not print sizes as
// 1920x1080.
void PrintTo(const PixelSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

namespace {

using Sizes = std::vector<PixelSize>;

// Builds a finished record without going through screen_records. Index 0 becomes the primary
// screen, and `visible` is the work area that windowed sizes are checked against.
ScreenRecord screen(std::string id, int32_t index, PixelSize pixel, PixelSize visible,
                    Sizes modes = {}) {
  ScreenRecord s;
  s.id = std::move(id);
  s.name = "Screen";
  s.index = index;
  s.primary = index == 0;
  s.pixel_size = pixel;
  s.visible_size = visible;
  s.modes = std::move(modes);
  return s;
}

// Halves round up, not to the nearest even number: 2.5 gives 3. Negative values and NaN give 0,
// and anything past the 32-bit range stops at 4294967295. The limits matter because converting an
// out-of-range double to uint32_t is undefined behaviour in C++.
TEST(Screens, RoundsToDevicePixels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double in;
    uint32_t out;
  } cases[] = {{0.5, 1},
               {1.5, 2},
               {2.5, 3},
               {2.49, 2},
               {-0.4, 0},
               {-3, 0},
               {nan, 0},
               {4294967294.6, 4294967295u},
               {4294967296, 4294967295u},
               {1e300, 4294967295u},
               {HUGE_VAL, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(round_to_pixels(c.in), c.out) << c.in;
}

TEST(Screens, RecordsFromRawScreens) {
  RawScreen laptop;
  laptop.number = 69733248;
  laptop.name = "Built-in Retina Display";
  laptop.scale = 2.0;
  laptop.frame_width = 1512;
  laptop.frame_height = 982;
  laptop.visible_width = 1512;
  laptop.visible_height = 945;
  laptop.modes = {{3024, 1964}, {3024, 1964}, {1512, 982}};
  RawScreen odd;  // no number, fractional scale
  odd.name = "Projector";
  odd.scale = 1.25;
  odd.frame_width = 1537;
  odd.frame_height = 865;
  odd.visible_width = 1537;
  odd.visible_height = 840.5;

  // Sizes are points times scale, rounded per side. For the laptop, 945 * 2 = 1890. For the
  // projector, 1537 * 1.25 = 1921.25 gives 1921 and 840.5 * 1.25 = 1050.625 gives 1051. The modes
  // pass through untouched, repeats included, and the first screen in the list is the primary one.
  const auto records = screen_records({laptop, odd});
  ASSERT_EQ(records.size(), 2u);
  ScreenRecord want0{
      "69733248", "Built-in Retina Display", laptop.modes, {3024, 1964}, {3024, 1890}, 0, true};
  ScreenRecord want1{"0", "Projector", {}, {1921, 1081}, {1921, 1051}, 1, false};
  EXPECT_EQ(records[0], want0);
  EXPECT_EQ(records[1], want1);
}

// The number counts earlier screens with the same raw name and ignores names already given out.
// The third screen is the second raw "Studio", so it becomes "Studio 2" although the system
// already uses that name. Names can therefore repeat in the result and cannot serve as keys.
TEST(Screens, RepeatedNamesAreNumberedByTheSystemsNames) {
  std::vector<RawScreen> raw(5);
  const char* names[] = {"Studio", "Studio 2", "Studio", "Other", "Studio"};
  for (size_t i = 0; i < raw.size(); ++i) raw[i].name = names[i];
  std::vector<std::string> got;
  for (const auto& r : screen_records(raw)) got.push_back(r.name);
  EXPECT_THAT(got, testing::ElementsAre("Studio", "Studio 2", "Studio 2", "Other", "Studio 3"));
}

// An empty part is left out together with its joining space, and a fixed word stands in when both
// parts are empty, so the name is never blank.
TEST(Screens, NamesFromMakerAndModel) {
  EXPECT_EQ(screen_name("Dell", "U2720Q"), "Dell U2720Q");
  EXPECT_EQ(screen_name("", "DP-1"), "DP-1");
  EXPECT_EQ(screen_name("Dell", ""), "Dell");
  EXPECT_EQ(screen_name("", ""), "Screen");
}

// Counts the calls to screens(), which lets a test tell a source that was never asked from one
// whose answer was discarded.
class FakeSource : public ScreenSource {
 public:
  explicit FakeSource(bool main) : main_(main) {}
  bool on_main_thread() const override { return main_; }
  std::vector<RawScreen> screens() override {
    ++calls;
    RawScreen r;
    r.name = "Only";
    return {r};
  }
  int calls = 0;

 private:
  bool main_;
};

TEST(Screens, ListsOnlyOnTheMainThread) {
  FakeSource off(false);
  EXPECT_TRUE(list_screens_on_main_thread(off).empty());
  EXPECT_EQ(off.calls, 0);
  FakeSource on(true);
  ASSERT_EQ(list_screens_on_main_thread(on).size(), 1u);
  EXPECT_EQ(on.calls, 1);
}

// Serves both as the work handed to list_screens and as the expected answer, so it has to return
// an equal list on each call.
std::vector<ScreenRecord> one_screen() { return {screen("7", 0, {1920, 1080}, {1920, 1050})}; }

TEST(Screens, ListScreensHandsTheListOver) {
  // The main thread is another thread here, as in the launcher.
  std::thread main_thread;
  // The runner returns as soon as the thread exists, so list_screens has to wait for the task to
  // deliver. With an hour allowed, the list can only come from the handover and not from a
  // time-out.
  auto got = list_screens(
      [&](std::function<void()> task) {
        main_thread = std::thread(std::move(task));
        return true;
      },
      one_screen, std::chrono::hours(1));
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the check.
  main_thread.join();
  EXPECT_EQ(got, one_screen());
}

TEST(Screens, ListScreensGivesNothingWhenTheWorkDoesNotRun) {
  const auto forever = std::chrono::hours(1);
  // The runner refuses.
  EXPECT_TRUE(
      list_screens([](std::function<void()>) { return false; }, one_screen, forever).empty());
  // The runner accepts and then drops the task unrun: no waiting for the
  // time-out (a fault here hangs the test).
  std::function<void()> kept;
  std::thread dropper;
  auto got = list_screens(
      [&](std::function<void()> task) {
        kept = std::move(task);
        // Clearing `kept` destroys the task and everything it captured, and that destruction is
        // the only signal list_screens gets here. The move into `kept` is complete before the
        // thread starts, so the two threads do not race on it.
        dropper = std::thread([&] { kept = nullptr; });
        return true;
      },
      one_screen, forever);
  dropper.join();
  EXPECT_TRUE(got.empty());
}

TEST(Screens, ListScreensThrowsAwayALateList) {
  std::function<void()> kept;
  auto got = list_screens(
      [&](std::function<void()> task) {
        // Holding the task neither runs nor destroys it, which leaves the one-millisecond time-out
        // as the only way for the wait to end.
        kept = std::move(task);
        return true;
      },
      one_screen, std::chrono::milliseconds(1));
  EXPECT_TRUE(got.empty());
  // The call to list_screens has returned, so the task may only touch state that it keeps alive
  // itself.
  kept();  // arrives after the caller gave up; nobody is left to take it
  kept = nullptr;
}

TEST(SizeLists, SortLargestFirstWithoutRepeats) {
  // Three of these sizes tie, as 1920x1440 also has 2,764,800 pixels, so width alone orders them.
  Sizes s = {{1280, 720}, {2560, 1080}, {1920, 1440}, {1280, 720}, {3840, 720}, {2560, 1080}};
  sort_sizes_desc(s);
  // 2560x1080 and 3840x720 have the same area: the wider first.
  EXPECT_EQ(s, (Sizes{{3840, 720}, {2560, 1080}, {1920, 1440}, {1280, 720}}));
  // Areas beyond 32 bits.
  Sizes big = {{70000, 70000}, {65536, 65537}};
  sort_sizes_desc(big);
  EXPECT_EQ(big, (Sizes{{70000, 70000}, {65536, 65537}}));
}

// A listed size equal to the area does not count as fitting. When none fits, the answer is five
// sixths of the area, cut down to whole pixels: 1280x720 gives 1066x600 and 1200x700 gives
// 1000x583. An area with a zero side gives no sizes at all.
TEST(SizeLists, WindowSizes) {
  const struct {
    PixelSize area;
    Sizes want;
  } cases[] = {
      {{1920, 1080},
       {{1680, 1050}, {1600, 900}, {1440, 900}, {1366, 768}, {1280, 800}, {1280, 720}}},
      {{1281, 721}, {{1280, 720}}},
      {{1280, 720}, {{1066, 600}}},
      {{1200, 700}, {{1000, 583}}},
      {{0, 900}, {}},
      {{900, 0}, {}},
      {{1, 1}, {{0, 0}}},
      {{4294967295u, 4294967295u},
       {{5120, 2880},
        {5120, 2160},
        {3840, 2400},
        {3840, 2160},
        {3200, 1800},
        {2880, 1800},
        {3440, 1440},
        {2560, 1600},
        {2560, 1440},
        {2560, 1080},
        {1920, 1200},
        {1920, 1080},
        {1680, 1050},
        {1600, 900},
        {1440, 900},
        {1366, 768},
        {1280, 800},
        {1280, 720}}},
      {{3024, 1890},
       {{2880, 1800},
        {2560, 1600},
        {2560, 1440},
        {2560, 1080},
        {1920, 1200},
        {1920, 1080},
        {1680, 1050},
        {1600, 900},
        {1440, 900},
        {1366, 768},
        {1280, 800},
        {1280, 720}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_sizes(c.area), c.want) << c.area.width << "x" << c.area.height;
  }
}

// The native size comes first even when the modes do not list it, and modes that exceed it on a
// side are dropped. Small modes go too: 1024x768 is left out as a mode of the 1280x1024 screen,
// yet stays where it is the native size. A screen without a native size offers nothing.
TEST(SizeLists, FullscreenSizes) {
  const struct {
    PixelSize native;
    Sizes modes;
    Sizes want;
  } cases[] = {
      {{3024, 1964},
       {{3024, 1964},
        {1512, 982},
        {1800, 1169},
        {1352, 878},
        {2048, 1330},
        {3456, 2234},
        {1280, 720},
        {640, 480},
        {1024, 640}},
       {{3024, 1964}, {2048, 1330}, {1800, 1169}, {1512, 982}, {1352, 878}, {1280, 720}}},
      {{1280, 1024}, {{1920, 1080}, {1280, 720}, {1024, 768}}, {{1280, 1024}, {1280, 720}}},
      {{1024, 768}, {{1024, 768}, {800, 600}}, {{1024, 768}}},
      // Portrait modes: the shorter side counts against 720.
      {{1440, 2560},
       {{1080, 1920}, {720, 1280}, {719, 1280}},
       {{1440, 2560}, {1080, 1920}, {720, 1280}}},
      {{0, 0}, {{1920, 1080}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullscreen_sizes(screen("1", 0, c.native, c.native, c.modes)), c.want)
        << c.native.width << "x" << c.native.height;
  }
}

// Borderless ignores the request, and fullscreen takes it only if it is a listed size. Windowed
// accepts 640x360 up to the whole work area, both ends included; the rows one pixel outside each
// limit fall back to 2880x1800, the largest window size for 3024x1890.
TEST(SizeLists, SizeForMode) {
  const ScreenRecord s = screen("1", 0, {3024, 1964}, {3024, 1890},
                                {{3024, 1964}, {2048, 1330}, {1800, 1169}, {1280, 720}});
  const struct {
    WindowMode mode;
    PixelSize requested;
    PixelSize want;
  } cases[] = {
      {WindowMode::kBorderless, {1280, 720}, {3024, 1964}},
      {WindowMode::kBorderless, {0, 0}, {3024, 1964}},
      {WindowMode::kFullscreen, {2048, 1330}, {2048, 1330}},
      {WindowMode::kFullscreen, {3024, 1964}, {3024, 1964}},
      {WindowMode::kFullscreen, {2000, 1300}, {3024, 1964}},  // merely smaller
      {WindowMode::kFullscreen, {1, 1}, {3024, 1964}},
      {WindowMode::kWindowed, {640, 360}, {640, 360}},
      {WindowMode::kWindowed, {3024, 1890}, {3024, 1890}},
      {WindowMode::kWindowed, {639, 360}, {2880, 1800}},
      {WindowMode::kWindowed, {640, 359}, {2880, 1800}},
      {WindowMode::kWindowed, {0, 0}, {2880, 1800}},
      {WindowMode::kWindowed, {3025, 1890}, {2880, 1800}},
      {WindowMode::kWindowed, {3024, 1891}, {2880, 1800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_for_mode(s, c.mode, c.requested), c.want)
        << window_mode_name(c.mode) << " " << c.requested.width << "x" << c.requested.height;
  }
  // A work area too small for any window size is used whole.
  EXPECT_EQ(size_for_mode(screen("1", 0, {0, 0}, {0, 700}), WindowMode::kWindowed, {800, 600}),
            (PixelSize{0, 700}));
}

TEST(ResolveDisplayChoice, MatchesIdThenIndex) {
  const std::vector<ScreenRecord> screens = {
      screen("1", 0, {1920, 1080}, {1920, 1050}),
      screen("3", 1, {2560, 1440}, {2560, 1410}),
      screen("3", 2, {1280, 1024}, {1280, 1000}),
  };
  // Two screens share the id "3", so the index decides between them. The size is then fitted to
  // the screen found. In the last row the area is 2560x1410: 2560x1440 is too tall and 2560x1080
  // is as wide as the area itself, which leaves 1920x1200.
  const struct {
    const char* name;
    Choice in;
    Choice want;
  } cases[] = {
      {"moved screen keeps its id, takes its index",
       {"1", 4, WindowMode::kWindowed, {1280, 720}},
       {"1", 0, WindowMode::kWindowed, {1280, 720}}},
      {"id and index both match",
       {"3", 2, WindowMode::kBorderless, {1, 1}},
       {"3", 2, WindowMode::kBorderless, {1280, 1024}}},
      {"same id, no index match: the first",
       {"3", 7, WindowMode::kFullscreen, {1, 1}},
       {"3", 1, WindowMode::kFullscreen, {2560, 1440}}},
      {"windowed size fitted",
       {"3", 1, WindowMode::kWindowed, {2560, 1440}},
       {"3", 1, WindowMode::kWindowed, {1920, 1200}}},
  };
  for (const auto& c : cases) {
    auto got = resolve_display_choice(screens, c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The index never finds a screen by itself: "2" and the empty id both come with an index that
  // exists. Ids are compared as text, so "03" is not "3".
  for (const Choice& gone : {Choice{"2", 1, WindowMode::kWindowed, {1280, 720}},
                             Choice{"03", 1, WindowMode::kWindowed, {1280, 720}},
                             Choice{"", 0, WindowMode::kWindowed, {1280, 720}}}) {
    auto got = resolve_display_choice(screens, gone);
    ASSERT_FALSE(got.ok()) << gone.screen_id;
    EXPECT_EQ(got.error(), "That screen is no longer connected");
  }
  EXPECT_FALSE(resolve_display_choice({}, Choice{"1", 0, WindowMode::kBorderless, {}}).ok());
}

}  // namespace
}  // namespace launcher
