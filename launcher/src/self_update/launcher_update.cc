/*
 * Answers the page's update check and install, and clears away the work folders of earlier
 * installs. Both commands build a new updater from the setup and ask it for an offer; the install
 * goes on to replace the bundle and restart. Installs share one LauncherInstalls, whose mutex
 * guards the running flag and whose cancel flag the updater is handed. A closing launcher calls
 * stop() before wait(), so that no new install can begin after the wait.
 */
#include "launcher/src/self_update/launcher_update.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/src/main/commands.h"
#include "launcher/src/main/settings.h"
#include "launcher/src/self_update/work_folder.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

using quarvelle::unexpected;

quarvelle::Expected<SelfUpdater, std::string> build_updater(const AppState& state,
                                                            const LauncherUpdateSetup& setup) {
  return SelfUpdater::build(setup.endpoints, setup.pubkey, state.launcher_version(),
                            self_updater_user_agent(state.launcher_version()), setup.options);
}

// The running bundle: the one set up, else the running executable's folder.
std::optional<std::filesystem::path> running_bundle(
    const LauncherUpdateSetup& setup, const std::optional<std::filesystem::path>& exe) {
  if (setup.bundle) return setup.bundle;
  if (exe) return exe->parent_path();
  return std::nullopt;
}

}  // namespace

// The flag is atomic, yet it is set under the mutex: begin() reads it and sets running_ in one
// locked step, so an install has either been refused or is already visible to a wait() that
// follows.
void LauncherInstalls::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_.store(true);
}

// Returns at once when nothing runs, and false when the limit passes with the install still going.
// The predicate also absorbs spurious wake-ups.
bool LauncherInstalls::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return !running_; });
}

// One install at a time: a second would download and swap again and race
// the first one's restart.
std::optional<LauncherInstalls::Hold> LauncherInstalls::begin(bool* stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  *stopped = cancel_.load();
  if (*stopped || running_) return std::nullopt;
  running_ = true;
  return Hold(this);
}

// A moved-from hold has no installs_ and does nothing. Without that, the temporary that begin()
// moves into its optional would clear running_ before the install had started.
LauncherInstalls::Hold::~Hold() {
  if (!installs_) return;
  std::lock_guard<std::mutex> lock(installs_->mutex_);
  installs_->running_ = false;
  installs_->ended_.notify_all();
}

// Takes no hold and passes no cancel flag, so it may run beside an install and stop() does not cut
// it short.
UpdateAnswer launcher_update_check(const AppState& state, const LauncherUpdateSetup& setup) {
  if (setup.pubkey.empty()) return std::string("null");
  auto updater = build_updater(state, setup);
  if (!updater.ok()) return unexpected(std::move(updater).error());
  auto offered = updater->check();
  if (!offered.ok()) return unexpected(std::move(offered).error());
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found anything newer.
  if (!*offered) return std::string("null");
  return launcher_update_json((*offered)->version, (*offered)->notes);
}

std::string launcher_update_install(const AppState& state, const LauncherUpdateSetup& setup) {
  if (state.running_job()) return std::string(kWaitForTaskText);
  std::optional<std::filesystem::path> exe =
      setup.executable_path ? setup.executable_path() : std::nullopt;
  if (exe) {
    if (std::optional<std::string> notice = translocation_warning(*exe)) return *notice;
  }
  std::filesystem::path executable;
  {
    bool stopped = false;
    std::optional<LauncherInstalls::Hold> hold = setup.installs->begin(&stopped);
    if (!hold) return std::string(stopped ? kInstallStoppedText : kInstallRunningText);

    auto updater = build_updater(state, setup);
    if (!updater.ok()) return std::move(updater).error();
    auto offered = updater->check(setup.installs->cancel());
    // Looked at before the result, so that a check cut short by closing reads as stopped and not
    // as a failure of the feed.
    if (setup.installs->cancel()->load()) return std::string(kInstallStoppedText);
    if (!offered.ok()) return std::move(offered).error();
    if (!*offered) return std::string(kNoLauncherUpdateText);

    std::optional<std::filesystem::path> bundle = running_bundle(setup, exe);
    if (!bundle) return "The launcher cannot find its own folder, so it cannot replace itself";
    auto installed = updater->install(**offered, *bundle, setup.installs->cancel());
    if (!installed.ok()) return std::move(installed).error();
    executable = std::move(installed).value();
    // The install has ended here: a closing launcher need not wait for the
    // restart, which it refuses anyway.
  }
  if (!setup.restart) return "The launcher was updated: close it and open it again";
  // A restart that works does not come back, so the lines after it handle failure only. `why`
  // lands in the middle of a sentence and must read as a clause.
  std::string why = setup.restart(executable);
  return "The launcher was updated but " + why + ". Open it again to use the new version";
}

namespace {

void remove_beside(const std::filesystem::path& bundle, const std::filesystem::path& notes,
                   const std::atomic<bool>* stop) {
  // Links are resolved first, so the search runs beside the real folder and not beside a link to
  // it. If the path cannot be resolved, nothing is removed.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(bundle, ec);
  if (!ec) (void)remove_stale_work_folders(resolved, notes, stop);
}

std::optional<std::filesystem::path> bundle_of(const LauncherUpdateSetup& setup) {
  std::optional<std::filesystem::path> exe =
      setup.executable_path ? setup.executable_path() : std::nullopt;
  return running_bundle(setup, exe);
}

}  // namespace

void remove_leftover_update_folders(const LauncherUpdateSetup& setup) {
  if (std::optional<std::filesystem::path> bundle = bundle_of(setup)) {
    remove_beside(*bundle, setup.options.work_notes, nullptr);
  }
}

void LeftoverRemoval::start(const LauncherUpdateSetup& setup) {
  // Set before anything can fail, so a call that finds no bundle or gets no thread still counts as
  // the one start.
  if (std::exchange(started_, true)) return;
  std::optional<std::filesystem::path> bundle = bundle_of(setup);
  if (!bundle) return;
  try {
    // The paths are copied because `setup` may be gone before the thread ends. `this` is used for
    // stop_ only, and the destructor joins before that goes.
    thread_ = std::thread([this, bundle = std::move(*bundle), notes = setup.options.work_notes] {
      // An exception leaving a thread's function would end the whole process, so both kinds are
      // caught here and only reported.
      try {
        remove_beside(bundle, notes, &stop_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "The launcher could not remove its old update folders: %s\n",
                     quarvelle::escape_control_characters(e.what()).c_str());
      } catch (...) {
        std::fprintf(stderr, "The launcher could not remove its old update folders\n");
      }
    });
  } catch (const std::system_error&) {
    // No thread now: the folders stay until the next start or install.
  }
}

void LeftoverRemoval::join() {
  // A thread never started or already joined is not joinable, so stop() may be called again, as
  // the destructor does.
  if (thread_.joinable()) thread_.join();
}

void LeftoverRemoval::stop() {
  // The flag comes first; otherwise the join would wait for the entire removal.
  ask_to_stop();
  join();
}

}  // namespace launcher
