// The page's two launcher-update commands: launcher_update_check (is a
// newer launcher offered? its version and notes) and
// launcher_update_install (download, check, replace the bundle, restart).
// Each builds its own self-updater and reads the feed afresh; nothing is
// kept between calls.
//
// Thread: both block the calling thread (the dispatcher's pool) for their
// network work and hold no lock meanwhile; the running-job lock is taken
// once, to read the running job, at the start of the install. One install
// runs at a time in a process.
#ifndef LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_
#define LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/main/app_state.h"
#include "launcher/src/main/self_updater.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

inline constexpr std::string_view kNoLauncherUpdateText = "No launcher update";
inline constexpr std::string_view kInstallRunningText =
    "The launcher update is already being installed";

struct LauncherUpdateSetup {
  // The updater settings (UpdaterSettings): an empty key turns updates off.
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The running executable's path as the system reports it, or none.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  // The running bundle; none: the folder of the running executable.
  std::optional<std::filesystem::path> bundle;
  // Starts the launcher at this path in place of this process. Answers only
  // when that failed, with why.
  std::function<std::string(const std::filesystem::path& executable)> restart;
  SelfUpdaterOptions options;
};

// A command's JSON answer (JSON text) or the text the page shows.
using UpdateAnswer = quarvelle::Expected<std::string, std::string>;

// null without a key (and without any request); otherwise the check:
// {"version": ..., "notes": ...} for an offer, null for none, or the
// failure's text.
UpdateAnswer launcher_update_check(const AppState& state, const LauncherUpdateSetup& setup);

// Refuses, in order: while a job runs (kWaitForTaskText), with the
// translocation notice for the running executable, while another install
// runs. Then builds the self-updater, checks (nothing newer:
// kNoLauncherUpdateText), installs and restarts. Returns only on failure,
// with the text the page shows; the running bundle is then as it was,
// unless the new launcher was put in place and could not be started (the
// text says so).
std::string launcher_update_install(const AppState& state, const LauncherUpdateSetup& setup);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_
