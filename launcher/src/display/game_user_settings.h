// The game's own display settings, read from its GameUserSettings.ini
// (<game saved dir>/Config/Mac/GameUserSettings.ini). The launcher only
// reads this file; the game writes it.
//
// The file is outside input: it is read only when it is at most
// kMaxGameUserSettingsBytes long and valid UTF-8, else it counts as not read
// and every value keeps its default. Nothing is reported either way.
//
// Thread: pure functions (the reader touches only the one file).
#ifndef LAUNCHER_DISPLAY_GAME_USER_SETTINGS_H_
#define LAUNCHER_DISPLAY_GAME_USER_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The game writes a few kilobytes; a larger file is not its settings.
inline constexpr size_t kMaxGameUserSettingsBytes = 1 << 20;

// The values the launcher takes from the game's settings section, each at
// its default unless the section sets it.
struct GameUserSettings {
  bool read = false;  // the file was read (whatever it held)
  std::string display_id;
  int32_t display_index = -1;
  std::optional<int32_t> fullscreen_mode;
  uint32_t resolution_size_x = 0;
  uint32_t resolution_size_y = 0;
  bool window_mode_chosen = false;

  friend bool operator==(const GameUserSettings&, const GameUserSettings&) = default;
};

// The file's place below the game's saved-data folder.
std::filesystem::path game_user_settings_path(const std::filesystem::path& game_saved_dir);

// Takes the values from the file's text. Text that is not UTF-8 gives the
// defaults with `read` false; any other text gives `read` true.
GameUserSettings parse_game_user_settings(std::string_view text);

// Reads game_user_settings_path(game_saved_dir). A file that is missing,
// unreadable, not a regular file, larger than kMaxGameUserSettingsBytes or
// not UTF-8 gives the defaults with `read` false.
GameUserSettings read_game_user_settings(const std::filesystem::path& game_saved_dir);

}  // namespace launcher

#endif  // LAUNCHER_DISPLAY_GAME_USER_SETTINGS_H_
