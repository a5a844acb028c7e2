// The player's display pick: a screen, a window mode and a pixel size. The
// settings file keeps a pending pick, the display commands answer and take
// one, and the game start turns it into the game's command line; all of them
// read and write it here.
//
// JSON written: {"screenId": "3", "screenIndex": 1, "mode": "windowed",
// "size": [1280, 720]}, keys in that order.
// JSON read: that object (keys in any order, unknown keys skipped) or the
// array ["3", 1, "windowed", [1280, 720]]; the mode as its name or as
// {"windowed": null}. Reading follows the record rules of
// quarvelle/src/format/record.h; errors end " at line L column C".
//
// Thread: value types and pure functions.
#ifndef LAUNCHER_DISPLAY_CHOICE_H_
#define LAUNCHER_DISPLAY_CHOICE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/record.h"

namespace launcher {

// How the game shows itself. The order is the numbering.
enum class WindowMode {
  kBorderless = 0,  // covers the whole screen at its native size, no mode switch
  kFullscreen = 1,  // exclusive fullscreen at one of the screen's display modes
  kWindowed = 2,    // a window of a chosen size inside the screen's work area
};

// "borderless", "fullscreen" or "windowed".
std::string_view window_mode_name(WindowMode mode);

// A size in pixels; JSON [width, height].
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct Choice {
  std::string screen_id;     // the screen's id in the screen list
  int32_t screen_index = 0;  // its position in that list when picked
  WindowMode mode = WindowMode::kBorderless;
  PixelSize size;

  friend bool operator==(const Choice&, const Choice&) = default;
};

// Readers: the value, or the reader's error.
quarvelle::JsonResult<Choice> read_choice(const quarvelle::JsonValue& value);
quarvelle::JsonResult<Choice> read_choice(std::string_view json);
// null: none; anything else is read as a Choice.
quarvelle::JsonResult<std::optional<Choice>> read_optional_choice(
    const quarvelle::JsonValue& value);
quarvelle::JsonResult<WindowMode> read_window_mode(const quarvelle::JsonValue& value);

// The object form, compact (command answers) or pretty (two-space indent).
std::string write_choice(const Choice& choice,
                         quarvelle::JsonStyle style = quarvelle::JsonStyle::kCompact);

}  // namespace launcher

namespace quarvelle {

template <>
struct JsonEnum<launcher::WindowMode> {
  static constexpr std::string_view kName = "WindowMode";
  static constexpr std::array kValues = {
      std::pair{std::string_view("borderless"), launcher::WindowMode::kBorderless},
      std::pair{std::string_view("fullscreen"), launcher::WindowMode::kFullscreen},
      std::pair{std::string_view("windowed"), launcher::WindowMode::kWindowed},
  };
};

// [width, height]: exactly two integers that fit 32 bits, no sign.
template <>
struct JsonCodec<launcher::PixelSize> {
  using Pair = std::array<uint32_t, 2>;
  static std::string expecting() { return JsonCodec<Pair>::expecting(); }
  static JsonStatus read(const JsonValue& v, launcher::PixelSize& out) {
    Pair pair{};
    JsonStatus s = JsonCodec<Pair>::read(v, pair);
    if (s.ok()) out = {pair[0], pair[1]};
    return s;
  }
  static void write(JsonWriter& w, const launcher::PixelSize& size) {
    JsonCodec<Pair>::write(w, Pair{size.width, size.height});
  }
};

template <>
struct JsonRecord<launcher::Choice> {
  static constexpr std::string_view kName = "Choice";
  static constexpr auto kFields = std::make_tuple(
      json_field("screenId", &launcher::Choice::screen_id),
      json_field("screenIndex", &launcher::Choice::screen_index),
      json_field("mode", &launcher::Choice::mode), json_field("size", &launcher::Choice::size));
};

}  // namespace quarvelle

#endif  // LAUNCHER_DISPLAY_CHOICE_H_
