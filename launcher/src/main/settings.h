// The player's launcher settings (settings.json in the launcher's
// configuration folder) and the folders and addresses derived from them and
// from the environment.
//
// File form read: one JSON value, an object or an array giving the fields by
// position, with only space, tab, line feed and carriage return around it
// (no byte-order mark), by the record rules of
// quarvelle/src/format/record.h. The file is outside input: at most
// kMaxSettingsFileBytes are read, and anything that is not a regular file is
// not read at all.
// File form written: pretty JSON (two-space indent), members in field
// order, `store` and `display` left out when none, no final line break.
//
// Thread: value types and functions without shared state; they read the
// process environment (HOME, BRACKENHUE_STORE), so nothing may change it
// while they run.
#ifndef LAUNCHER_MAIN_SETTINGS_H_
#define LAUNCHER_MAIN_SETTINGS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/display/choice.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/record.h"

namespace launcher {

struct Settings {
  std::string install_dir;           // path text; not validated when read
  std::string channel;               // any text when read; the launcher writes "stable" or "beta"
  bool channel_chosen = false;       // the player picked the channel
  std::optional<std::string> store;  // overrides the built-in store address
  std::optional<Choice> display;     // the pending display pick

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings file's name in the configuration folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";
// A longer settings file is not read (the defaults apply): the real record
// is a few hundred bytes.
inline constexpr uint64_t kMaxSettingsFileBytes = 1 << 20;

// The settings in effect when the file is missing, unreadable or not
// accepted: the default install folder, "stable", not chosen, no store, no
// display pick.
Settings default_settings();

// Reads a settings text by the file rules; the reader's error otherwise.
quarvelle::JsonResult<Settings> parse_settings(std::string_view json);

// The file's text for `settings` (the written form above).
std::string settings_json(const Settings& settings);

// The settings file at `path`, or default_settings() when it is missing,
// unreadable, too long or not accepted. Never fails, never writes; the
// reason is dropped.
Settings load_settings(const std::filesystem::path& path);

// The name an unreadable settings file is kept under, beside it.
inline constexpr std::string_view kBadSettingsFileName = "settings.json.bad";

// Writes `settings` whole to `path`: creates the parent folders, writes
// "settings.json.tmp" beside it, flushes it to the drive, renames it over
// `path` and flushes the folder, so that a power loss leaves the old file
// or the new one, never an empty one (which would silently bring back the
// defaults). A regular file at `path` that load_settings would not accept
// (unreadable, too long, not a settings record) is first kept as
// kBadSettingsFileName, replacing an older one, instead of being
// overwritten. Error: the I/O error's text ("<reason> (os error N)");
// `path` is then unchanged (a temporary file may stay behind, to be
// overwritten next time).
quarvelle::Expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                           const Settings& settings);

// The home folder: HOME when set and not empty, else the account's home
// folder from the user database, else none.
std::optional<std::filesystem::path> home_dir();

// The user's data folder: home / "Library/Application Support", or none.
std::optional<std::filesystem::path> user_data_dir();

// The application's configuration folder: user data folder / identifier.
// Error text when no home folder is known or the identifier is not a plain
// folder name.
quarvelle::Expected<std::filesystem::path, std::string> config_dir(std::string_view identifier);

// data folder / "brackenhue" / "Game" (relative when no data folder).
std::filesystem::path default_install_dir();

// The game's own saved-data folder: data folder / "Epic" / "brackenhue" /
// "Saved" (relative when no data folder).
std::filesystem::path game_saved_dir();

// The build store's base address in effect: BRACKENHUE_STORE when set and
// valid UTF-8 (an empty value counts), else `settings.store` when present
// (empty too), else kDefaultStoreUrl. The environment is read on each call.
std::string store_url(const Settings& settings);

// The built-in store address (a release setting).
std::string_view default_store_url();

// The move-to-Applications message when the executable path (as the system
// reports it, not resolved) shows that the launcher runs from a read-only
// place: a path containing "/AppTranslocation/" or beginning with
// "/Volumes/". None otherwise.
std::optional<std::string> translocation_warning(const std::filesystem::path& executable);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace launcher

namespace quarvelle {

template <>
struct JsonRecord<launcher::Settings> {
  static constexpr std::string_view kName = "Settings";
  static constexpr auto kFields =
      std::make_tuple(json_field("installDir", &launcher::Settings::install_dir),
                      json_field("channel", &launcher::Settings::channel),
                      json_field_or_default("channelChosen", &launcher::Settings::channel_chosen),
                      json_field("store", &launcher::Settings::store),
                      json_field("display", &launcher::Settings::display));
};

}  // namespace quarvelle

#endif  // LAUNCHER_MAIN_SETTINGS_H_
