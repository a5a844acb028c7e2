/*
 * Works out which screen, window mode and size the game will open with, and fits a new pick before
 * it is kept. display_status_blocking reads the game's file and hands it to display_status_of,
 * which tries the pending pick and then saved_choice; write_display_status turns the result into
 * JSON. set_display_blocking resolves a pick against the current screens and passes the fitted
 * result to the caller's store function. The screens come in as a parameter, and no state is kept
 * here between calls.
 */
#include "launcher/src/display/display_choice.h"

#include <tuple>
#include <utility>

#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/record.h"

namespace quarvelle {

// The tuple order is the key order in the JSON, and the key strings are separate from the member
// names, so renaming a member leaves the page's keys alone. The specialisation has to stand before
// write_display_status, which uses it through write_record.
template <>
struct JsonRecord<launcher::ScreenEntry> {
  static constexpr std::string_view kName = "ScreenEntry";
  static constexpr auto kFields =
      std::make_tuple(json_field("id", &launcher::ScreenEntry::id),
                      json_field("index", &launcher::ScreenEntry::index),
                      json_field("name", &launcher::ScreenEntry::name),
                      json_field("size", &launcher::ScreenEntry::size),
                      json_field("workArea", &launcher::ScreenEntry::work_area),
                      json_field("primary", &launcher::ScreenEntry::primary),
                      json_field("fullscreenSizes", &launcher::ScreenEntry::fullscreen_sizes),
                      json_field("windowSizes", &launcher::ScreenEntry::window_sizes));
};

}  // namespace quarvelle

namespace launcher {
namespace {

// The screen the game's saved settings point at, by the first rule that
// finds one.
const ScreenRecord* saved_screen(const std::vector<ScreenRecord>& screens,
                                 const GameUserSettings& saved) {
  if (saved.read && !saved.display_id.empty()) {
    // Id and index together come first, so the index decides between screens with the same id.
    // With id 3 saved at index 0 but now at index 1, this loop finds nothing and the next one
    // returns the screen by id alone.
    for (const ScreenRecord& s : screens) {
      if (s.id == saved.display_id && s.index == saved.display_index) return &s;
    }
    for (const ScreenRecord& s : screens) {
      if (s.id == saved.display_id) return &s;
    }
  }
  // Parsing stores -1 for an unreadable index; a negative one names no screen and falls through to
  // the primary.
  if (saved.read && saved.display_index >= 0) {
    for (const ScreenRecord& s : screens) {
      if (s.index == saved.display_index) return &s;
    }
  }
  for (const ScreenRecord& s : screens) {
    if (s.primary) return &s;
  }
  // The pointer refers into the caller's vector and is valid while that vector is unchanged.
  return screens.empty() ? nullptr : &screens.front();
}

// The game's own numbering of its window modes.
WindowMode saved_mode(const GameUserSettings& saved) {
  // A number counts only together with the chosen flag; a missing number or another one, such as
  // 1, ends as borderless.
  if (saved.read && saved.window_mode_chosen && saved.fullscreen_mode) {
    if (*saved.fullscreen_mode == 0) return WindowMode::kFullscreen;
    if (*saved.fullscreen_mode == 2) return WindowMode::kWindowed;
  }
  return WindowMode::kBorderless;
}

}  // namespace

std::string_view display_source_name(DisplaySource source) {
  switch (source) {
    case DisplaySource::kPending:
      return "pending";
    case DisplaySource::kSaved:
      return "saved";
    case DisplaySource::kDefault:
      break;
  }
  return "default";
}

ScreenEntry screen_entry(const ScreenRecord& screen) {
  return ScreenEntry{screen.id,
                     screen.index,
                     screen.name,
                     screen.pixel_size,
                     screen.visible_size,
                     screen.primary,
                     fullscreen_sizes(screen),
                     window_sizes(screen.visible_size)};
}

std::optional<Choice> saved_choice(const std::vector<ScreenRecord>& screens,
                                   const GameUserSettings& saved) {
  const ScreenRecord* screen = saved_screen(screens, saved);
  if (screen == nullptr) return std::nullopt;
  const WindowMode mode = saved_mode(saved);
  const PixelSize requested =
      saved.read ? PixelSize{saved.resolution_size_x, saved.resolution_size_y} : PixelSize{};
  // Id and index come from the connected screen, not from the file, so an outdated saved index is
  // corrected here. The size is fitted too: fullscreen at an unlisted 1700 x 900 becomes 2560 x
  // 1440 on a screen of that size.
  return Choice{screen->id, screen->index, mode, size_for_mode(*screen, mode, requested)};
}

DisplayStatus display_status_of(const std::vector<ScreenRecord>& screens,
                                const std::optional<Choice>& pending,
                                const GameUserSettings& saved) {
  DisplayStatus out;
  std::optional<Choice> fitted = pending_pick_now(screens, pending);
  if (fitted) {
    out.current = std::move(fitted);
    out.source = DisplaySource::kPending;
  } else {
    out.current = saved_choice(screens, saved);
    // Depends on the file alone, so without screens the source can be saved while current is
    // empty.
    out.source = saved.read ? DisplaySource::kSaved : DisplaySource::kDefault;
  }
  out.screens.reserve(screens.size());
  for (const ScreenRecord& s : screens) out.screens.push_back(screen_entry(s));
  return out;
}

DisplayStatus display_status_blocking(const std::vector<ScreenRecord>& screens,
                                      const std::optional<Choice>& pending,
                                      const std::filesystem::path& game_saved_dir) {
  const GameUserSettings saved = read_game_user_settings(game_saved_dir);
  return display_status_of(screens, pending, saved);
}

std::string write_display_status(const DisplayStatus& status) {
  quarvelle::JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_object();
  w.key("screens");
  w.begin_array();
  for (const ScreenEntry& e : status.screens) quarvelle::write_record(w, e);
  w.end_array();
  w.key("current");
  if (status.current) {
    quarvelle::write_record(w, *status.current);
  } else {
    w.null_value();
  }
  w.key("source");
  w.string_value(display_source_name(status.source));
  w.end_object();
  return w.take();
}

quarvelle::Expected<Choice, std::string> set_display_blocking(
    bool playing, const std::vector<ScreenRecord>& screens, const Choice& choice,
    const StoreDisplayChoice& store) {
  // The order matters: a running game refuses before the screens are looked at, and store runs
  // last, so an earlier refusal leaves nothing stored.
  if (playing) return quarvelle::unexpected(std::string(kGameRunningDisplayText));
  auto resolved = resolve_display_choice(screens, choice);
  if (!resolved.ok()) return resolved;
  // The store function gets the fitted choice, not the raw one, so what is kept equals what is
  // answered.
  if (auto stored = store(*resolved); !stored.ok()) {
    return quarvelle::unexpected(std::move(stored).error());
  }
  return resolved;
}

}  // namespace launcher
