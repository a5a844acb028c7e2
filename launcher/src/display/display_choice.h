// The work of the display commands over explicit inputs: `display_status`
// (the screens, the choice the game will open with and where it comes from)
// and `set_display` (fit the page's pick to the screens and keep it as the
// pending pick). The command wiring supplies the screens (list_screens),
// the settings' pending pick, the game's saved-data folder and the save.
//
// Thread: pure functions, except that display_status reads the game's
// settings file and set_display calls the given store function; both run in
// the pool for blocking work, never on the main thread.
#ifndef LAUNCHER_DISPLAY_DISPLAY_CHOICE_H_
#define LAUNCHER_DISPLAY_DISPLAY_CHOICE_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/display/choice.h"
#include "launcher/src/display/game_user_settings.h"
#include "launcher/src/display/screens.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

// One screen as the page sees it.
struct ScreenEntry {
  std::string id;
  int32_t index = 0;
  std::string name;
  PixelSize size;       // the whole screen
  PixelSize work_area;  // the screen without the desktop's bars
  bool primary = false;
  std::vector<PixelSize> fullscreen_sizes;  // largest first
  std::vector<PixelSize> window_sizes;      // largest first

  friend bool operator==(const ScreenEntry&, const ScreenEntry&) = default;
};

// Where DisplayStatus::current comes from.
enum class DisplaySource { kPending, kSaved, kDefault };

// "pending", "saved" or "default".
std::string_view display_source_name(DisplaySource source);

// The answer of display_status.
struct DisplayStatus {
  std::vector<ScreenEntry> screens;  // in screen-list order
  std::optional<Choice> current;     // none when no screen is known
  DisplaySource source = DisplaySource::kDefault;

  friend bool operator==(const DisplayStatus&, const DisplayStatus&) = default;
};

ScreenEntry screen_entry(const ScreenRecord& screen);

// The choice the game opens with when the launcher has no pending pick:
// the screen and mode the game saved (as far as they still fit), else the
// primary screen, borderless at its native size. None without screens.
std::optional<Choice> saved_choice(const std::vector<ScreenRecord>& screens,
                                   const GameUserSettings& saved);

// The whole answer from its inputs: the pending pick when its screen is
// connected, else what the game saved (`saved.read`) or the default.
DisplayStatus display_status_of(const std::vector<ScreenRecord>& screens,
                                const std::optional<Choice>& pending,
                                const GameUserSettings& saved);

// display_status's work: the settings' pending pick (a copy), the game's
// settings read afresh from `game_saved_dir`.
DisplayStatus display_status_blocking(const std::vector<ScreenRecord>& screens,
                                      const std::optional<Choice>& pending,
                                      const std::filesystem::path& game_saved_dir);

// The JSON answer: {"screens": [...], "current": Choice or null,
// "source": "..."}, compact.
std::string write_display_status(const DisplayStatus& status);

inline constexpr char kGameRunningDisplayText[] =
    "Close the game first: it keeps its own display settings while it runs";

// Keeps `choice` as the pending pick, or answers the save's error text.
// The wiring sets the settings' `display` through AppState::update_settings,
// so no other settings change made meanwhile is lost.
using StoreDisplayChoice =
    std::function<quarvelle::Expected<void, std::string>(const Choice& choice)>;

// set_display's work: refuses while the game plays, fits the choice to the
// screens (kScreenGoneText when its screen is gone), stores it and answers
// the stored Choice. Nothing is stored on any refusal.
quarvelle::Expected<Choice, std::string> set_display_blocking(
    bool playing, const std::vector<ScreenRecord>& screens, const Choice& choice,
    const StoreDisplayChoice& store);

}  // namespace launcher

#endif  // LAUNCHER_DISPLAY_DISPLAY_CHOICE_H_
