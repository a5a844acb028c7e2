// The status command: what the page shows about the install folder, the
// channel, the store, the running job, the game and the launcher itself.
//
// Thread: any thread (the at-once commands' thread). It takes the settings
// lock inside current_settings and the running-job lock twice: for a look
// at the running job, and again around the local figures (free space, the
// launcher's own location, the saved-data folder) so that no job starts or
// ends while they are gathered. The two locks are never held together.
#ifndef LAUNCHER_MAIN_STATUS_H_
#define LAUNCHER_MAIN_STATUS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "launcher/src/main/app_state.h"
#include "quarvelle/src/engine/error.h"

namespace launcher {

// The installed build, from the install folder's records.
struct InstalledSummary {
  std::string build_id;
  std::string channel;
  std::string installed_at;  // as stored
  uint64_t files = 0;        // files of the installed manifest
  uint64_t bytes = 0;        // their summed sizes
  // A repair of this build did not finish (repair_mark.h).
  bool repair_unfinished = false;
};

struct LauncherStatus {
  std::string install_dir;
  std::string default_install_dir;
  std::string channel;
  std::string store;  // the address without a user name or password
  bool store_is_default = false;
  // Both none while a job runs (the folder is not read then).
  std::optional<InstalledSummary> installed;
  std::optional<std::string> installed_error;
  std::optional<std::string> busy;  // the running job's name
  bool playing = false;
  std::string launcher_version;
  std::optional<std::string> launcher_notice;
  std::string platform;
  std::optional<uint64_t> free_bytes;
  uint64_t trusted_keys = 0;
  std::string saved_dir;
};

// What status asks of the system; tests replace them.
struct StatusHooks {
  // The running executable's path as the system reports it, or none.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::function<quarvelle::Result<uint64_t>(const std::filesystem::path&)> free_space;

  // /proc/self/exe and quarvelle::free_space.
  static StatusHooks real();
};

// The status of `state`. Never fails: what cannot be found is none.
LauncherStatus launcher_status(const AppState& state, const StatusHooks& hooks);

// The JSON answer: every key, in order, null where none (compact).
std::string launcher_status_json(const LauncherStatus& status);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_STATUS_H_
