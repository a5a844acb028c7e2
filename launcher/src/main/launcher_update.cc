/*
 * Turns a look at the update feed into JSON or page text, and an offer into a replaced bundle and
 * a restart. Both commands build an updater, then check, and pass a failure's text on as it came.
 * The install goes on to swap the bundle and gives the path it gets back to the restart. One
 * process-wide mutex, which the check never takes, keeps installs apart.
 */
#include "launcher/src/main/launcher_update.h"

#include <mutex>
#include <utility>

#include "launcher/src/main/commands.h"
#include "launcher/src/main/settings.h"

namespace launcher {
namespace {

using quarvelle::unexpected;

quarvelle::Expected<SelfUpdater, std::string> build_updater(const AppState& state,
                                                            const LauncherUpdateSetup& setup) {
  return SelfUpdater::build(setup.endpoints, setup.pubkey, state.launcher_version(),
                            self_updater_user_agent(state.launcher_version()), setup.options);
}

// One install at a time: a second would download and swap again and race
// the first one's restart.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

UpdateAnswer launcher_update_check(const AppState& state, const LauncherUpdateSetup& setup) {
  if (setup.pubkey.empty()) return std::string("null");
  auto updater = build_updater(state, setup);
  if (!updater.ok()) return unexpected(std::move(updater).error());
  auto offered = updater->check();
  if (!offered.ok()) return unexpected(std::move(offered).error());
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found an offer.
  if (!*offered) return std::string("null");
  return launcher_update_json((*offered)->version, (*offered)->notes);
}

std::string launcher_update_install(const AppState& state, const LauncherUpdateSetup& setup) {
  if (state.running_job()) return std::string(kWaitForTaskText);
  std::optional<std::filesystem::path> exe =
      setup.executable_path ? setup.executable_path() : std::nullopt;
  // Without a known path the notice is skipped; the install can still go on if the setup names a
  // bundle.
  if (exe) {
    if (std::optional<std::string> notice = translocation_warning(*exe)) return *notice;
  }
  // Tried, not waited for, so a second call answers at once; held until this function returns, the
  // restart included.
  std::unique_lock<std::mutex> only_one(install_mutex(), std::try_to_lock);
  if (!only_one.owns_lock()) return std::string(kInstallRunningText);

  auto updater = build_updater(state, setup);
  if (!updater.ok()) return std::move(updater).error();
  auto offered = updater->check();
  if (!offered.ok()) return std::move(offered).error();
  if (!*offered) return std::string(kNoLauncherUpdateText);

  std::optional<std::filesystem::path> bundle = setup.bundle;
  if (!bundle && exe) bundle = exe->parent_path();
  if (!bundle) return "The launcher cannot find its own folder, so it cannot replace itself";
  auto installed = updater->install(**offered, *bundle);
  if (!installed.ok()) return std::move(installed).error();
  if (!setup.restart) return "The launcher was updated: close it and open it again";
  // Coming back at all means the restart failed; the new bundle is already in place by then.
  std::string why = setup.restart(*installed);
  return "The launcher was updated but " + why + ". Open it again to use the new version";
}

}  // namespace launcher
