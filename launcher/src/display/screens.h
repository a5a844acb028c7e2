// The connected screens and the sizes each window mode may use on them.
//
// The window system reports raw screens (ScreenSource, in screens_gdk.h for
// GTK); everything here turns them into ScreenRecord lists, builds the size
// lists, fits a requested size to a screen and a mode, and matches a stored
// Choice against the screens connected now. Nothing is kept between calls.
//
// Every size is in device pixels (not the window system's scaled units).
//
// Thread: list_screens_on_main_thread on the main thread only (it answers an
// empty list elsewhere); list_screens on any thread but the main one (it
// waits for the main thread); the rest are pure functions.
#ifndef LAUNCHER_DISPLAY_SCREENS_H_
#define LAUNCHER_DISPLAY_SCREENS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/display/choice.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// One connected screen.
struct ScreenRecord {
  // The window system's stable screen number as decimal text, "0" when the
  // screen has none.
  std::string id;
  // The screen's display name; the second and later screens of one name get
  // " 2", " 3" ... appended.
  std::string name;
  // Every display mode listed for the screen, in the system's order,
  // repeats kept.
  std::vector<PixelSize> modes;
  PixelSize pixel_size;    // the whole screen
  PixelSize visible_size;  // the work area: the screen without the desktop's bars
  int32_t index = 0;       // position in the screen list, from 0
  bool primary = false;    // true for position 0 only

  friend bool operator==(const ScreenRecord&, const ScreenRecord&) = default;
};

// A screen as the window system reports it: sizes in its own (possibly
// scaled) units with the factor that turns them into device pixels.
struct RawScreen {
  std::optional<uint32_t> number;  // the stable screen number, if it has one
  std::string name;
  std::vector<PixelSize> modes;  // in device pixels
  double scale = 1;              // device pixels per unit
  double frame_width = 0;
  double frame_height = 0;
  double visible_width = 0;
  double visible_height = 0;
};

// The window system's screen list, first the screen it calls primary.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Whether the calling thread is the one that may touch the window system.
  virtual bool on_main_thread() const = 0;
  // The connected screens; called on the main thread only.
  virtual std::vector<RawScreen> screens() = 0;
};

// The standard window sizes offered in windowed mode.
extern const std::array<PixelSize, 18> kStandardWindowSizes;

// s rounded to the nearest integer, halves away from zero, clamped into the
// unsigned 32-bit range; negative and not-a-number give 0.
uint32_t round_to_pixels(double s);

// A screen's name from what the system reports of it: the maker and the
// model, joined by a blank where both are given; "Screen" when neither is.
std::string screen_name(std::string_view manufacturer, std::string_view model);

// The records of the raw screens, in their order: ids, device-pixel sizes,
// index, primary flag and repeat-numbered names.
std::vector<ScreenRecord> screen_records(const std::vector<RawScreen>& raw);

// Lists the screens of `source`; an empty list when called off the main
// thread.
std::vector<ScreenRecord> list_screens_on_main_thread(ScreenSource& source);

// Runs a task on the main thread; false when it cannot (the task is then
// dropped). A task that is dropped later unrun counts as not run.
using RunOnMainThread = std::function<bool(std::function<void()> task)>;

inline constexpr std::chrono::milliseconds kListScreensTimeout{5000};

// Asks `run_on_main` to run `list` (the main-thread listing) and waits for
// its list up to `timeout` on a monotonic clock. An empty list when the
// runner refuses, the task is dropped unrun, or the time runs out; a list
// that arrives later is thrown away. Never call it on the main thread.
std::vector<ScreenRecord> list_screens(const RunOnMainThread& run_on_main,
                                       std::function<std::vector<ScreenRecord>()> list,
                                       std::chrono::milliseconds timeout = kListScreensTimeout);

// Sorts by area, largest first (the wider first at equal area), and drops
// repeats.
void sort_sizes_desc(std::vector<PixelSize>& sizes);

// The windowed sizes for a work area: the standard sizes strictly smaller
// on both sides, else five sixths of each side; empty for a side of 0.
// Largest first.
std::vector<PixelSize> window_sizes(PixelSize work_area);

// The fullscreen sizes of a screen: its modes no larger than its native
// size with the shorter side >= 720 and the longer >= 1280, plus the native
// size itself. Largest first.
std::vector<PixelSize> fullscreen_sizes(const ScreenRecord& screen);

// The size `mode` uses on `screen` for the `requested` size.
PixelSize size_for_mode(const ScreenRecord& screen, WindowMode mode, PixelSize requested);

inline constexpr char kScreenGoneText[] = "That screen is no longer connected";

// The screen a choice names: first by id and index, then by id alone.
const ScreenRecord* find_choice_screen(const std::vector<ScreenRecord>& screens,
                                       const Choice& choice);

// `choice` fitted to the screens now connected (that screen's current
// index, a size its mode can use), or kScreenGoneText.
quarvelle::Expected<Choice, std::string> resolve_display_choice(
    const std::vector<ScreenRecord>& screens, const Choice& choice);

// The pending pick as it counts now, for what the page shows and what the
// game is given alike: fitted to the screens connected, or none when there
// is no pick or its screen is not connected (it is then ignored, not
// deleted: it counts again once the screen is back).
std::optional<Choice> pending_pick_now(const std::vector<ScreenRecord>& screens,
                                       const std::optional<Choice>& pending);

}  // namespace launcher

#endif  // LAUNCHER_DISPLAY_SCREENS_H_
