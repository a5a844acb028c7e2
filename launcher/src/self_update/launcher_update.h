// The page's two launcher-update commands: launcher_update_check (is a
// newer launcher offered? its version and notes) and
// launcher_update_install (download, check, replace the bundle, restart).
// Each builds its own self-updater and reads the feed afresh; nothing is
// kept between calls.
//
// Thread: both block the calling thread for their network work and hold no
// lock meanwhile; the running-job lock is taken once, to read the running
// job, at the start of the install. One install runs at a time per
// LauncherInstalls (one per launcher); closing the launcher stops it.
#ifndef LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_
#define LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/main/app_state.h"
#include "launcher/src/self_update/self_updater.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

inline constexpr std::string_view kNoLauncherUpdateText = "No launcher update";
inline constexpr std::string_view kInstallRunningText =
    "The launcher update is already being installed";

// The launcher installs of one launcher, so that its closing can stop the
// one under way.
//
// Thread: any thread; the state is guarded inside.
class LauncherInstalls {
 public:
  // Asks the install under way to stop and refuses later ones: an install
  // stops before its new bundle is put in place (removing its work folder);
  // one already past that finishes.
  void stop();
  // Waits up to `limit` for the install under way to end. True when none
  // runs.
  bool wait(std::chrono::milliseconds limit);

  // One install's hold, from its start to its end (launcher_update_install).
  class Hold {
   public:
    Hold(Hold&& other) noexcept : installs_(std::exchange(other.installs_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class LauncherInstalls;
    explicit Hold(LauncherInstalls* installs) : installs_(installs) {}
    LauncherInstalls* installs_;
  };
  // A hold for a new install; none while another runs or once stopped
  // (`stopped` says which).
  std::optional<Hold> begin(bool* stopped);
  // Reads true once stop() was called.
  const std::atomic<bool>* cancel() const { return &cancel_; }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;  // guarded by mutex_
  std::atomic<bool> cancel_{false};
};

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
  // Shared by every copy of this setup.
  std::shared_ptr<LauncherInstalls> installs = std::make_shared<LauncherInstalls>();
};

// A command's JSON answer (JSON text) or the text the page shows.
using UpdateAnswer = quarvelle::Expected<std::string, std::string>;

// null without a key (and without any request); otherwise the check:
// {"version": ..., "notes": ...} for an offer, null for none, or the
// failure's text.
UpdateAnswer launcher_update_check(const AppState& state, const LauncherUpdateSetup& setup);

// Refuses, in order: while a job runs (kWaitForTaskText), with the
// translocation notice for the running executable, while another install
// runs (kInstallRunningText), once the launcher is closing
// (kInstallStoppedText). Then builds the self-updater, checks (nothing
// newer: kNoLauncherUpdateText), installs and restarts. Returns only on
// failure, with the text the page shows; the running bundle is then as it
// was, unless the new launcher was put in place and could not be started
// (the text says so).
std::string launcher_update_install(const AppState& state, const LauncherUpdateSetup& setup);

// At the launcher's start: removes the work folders that earlier installs
// left beside the running bundle (work_folder.h). Blocks while it works.
void remove_leftover_update_folders(const LauncherUpdateSetup& setup);

// The same on a thread of its own, so that the window's thread never waits
// for it (a folder left by an interrupted unpack may hold tens of
// thousands of entries). The thread is owned: stop() (and the destructor)
// asks it to stop before its next entry and joins it; what is left then
// goes at the next start. Nothing the removal throws leaves its thread.
//
// Thread: start, stop and join from one thread (the window's); the
// removal's thread keeps its own copy of the paths and touches nothing but
// those folders and the notes.
class LeftoverRemoval {
 public:
  LeftoverRemoval() = default;
  LeftoverRemoval(const LeftoverRemoval&) = delete;
  LeftoverRemoval& operator=(const LeftoverRemoval&) = delete;
  ~LeftoverRemoval() { stop(); }

  // Starts the removal for `setup`'s bundle; a second call does nothing.
  // Without a thread (none could be made) the folders stay for the next
  // start or install.
  void start(const LauncherUpdateSetup& setup);
  // Asks the removal to stop before its next entry; any thread.
  void ask_to_stop() { stop_.store(true); }
  // Waits for the removal to end.
  void join();
  // ask_to_stop(), then join().
  void stop();

 private:
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_LAUNCHER_UPDATE_H_
