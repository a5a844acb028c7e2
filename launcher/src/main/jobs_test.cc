#include "launcher/src/main/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/src/main/app_state.h"
#include "launcher/src/main/job_events.h"
#include "launcher/src/main/status.h"
#include "launcher/src/main/testing/recording_events.h"
#include "launcher/src/main/testing/scoped_env.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/http_test_server.h"
#include "quarvelle/testing/publisher.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
namespace qt = quarvelle::testing;
namespace testkit = quarvelle::testkit;
using quarvelle::Phase;
using quarvelle::Progress;
using quarvelle::UpdateError;

constexpr std::string_view kPaused = "Paused. Resume continues from what is already downloaded";
constexpr std::string_view kRemoved =
    "Removed the game. Saved settings, career and course packs were kept";

// A clock that moves `step` further on every reading.
struct SteppingClock {
  std::chrono::nanoseconds step{0};
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  MonotonicNow fn() {
    return [this] { return t += step; };
  }
};

class JobsTest : public ::testing::Test {
 protected:
  JobsTest() {
    env_.unset("BRACKENHUE_STORE");
    root_ = dir_.path() / "Brackenhue";
    Settings settings;
    settings.install_dir = root_.string();
    settings.channel = "stable";
    settings.store = store_.dir().string();
    state_ =
        std::make_shared<AppState>(settings_path_in(dir_.path() / "config"),
                                   std::string(qt::kTestLauncherVersion), settings, store_.keys());
    hooks_.apply = qt::test_hooks();
    hooks_.now = clock_.fn();
  }

  // Runs `job` as start_job would leave it (recorded, flag as set by the
  // test) and answers its one job-done payload.
  std::string run(JobKind job) {
    EXPECT_FALSE(state_->try_start_job(job).has_value());
    const size_t before = events_.payloads("job-done").size();
    run_job(*state_, job, events_, hooks_);
    EXPECT_FALSE(state_->running_job().has_value());
    const auto done = events_.payloads("job-done");
    EXPECT_EQ(done.size(), before + 1);
    EXPECT_EQ(events_.events().back().name, "job-done");
    return done.empty() ? std::string() : done.back();
  }

  static std::string done_json(std::string_view job, bool ok, bool cancelled,
                               std::string_view message, std::vector<std::string> bad = {}) {
    return job_done_json(
        JobDone{std::string(job), ok, cancelled, std::string(message), std::move(bad)});
  }

  // Installs build 1 through the update job.
  void install_b1() {
    store_.point_to(1);
    ASSERT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b1"));
    ASSERT_TRUE(qt::same_tree(qt::snapshot(root_), qt::install_tree(store_, 1)));
  }

  void set_store(const std::string& address) {
    ASSERT_TRUE(state_
                    ->update_settings([&](Settings& s) {
                      s.store = address;
                      return true;
                    })
                    .ok());
  }

  qt::TempDir dir_;
  testing::ScopedEnv env_;
  qt::GameStore store_;
  fs::path root_;
  std::shared_ptr<AppState> state_;
  SteppingClock clock_;
  JobHooks hooks_;
  testing::RecordingEvents events_;
};

TEST_F(JobsTest, UpdateInstallsThenIsUpToDateWithoutProgress) {
  clock_.step = std::chrono::milliseconds(100);  // every report passes the throttle
  install_b1();
  const auto progress = events_.payloads("job");
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.front().find(R"({"job":"update","phase":"downloading")"), std::string::npos);
  EXPECT_NE(progress.back().find(R"("phase":"committing","done":0,"total":7)"), std::string::npos);

  const size_t sent = events_.events().size();
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "b1 is up to date"));
  EXPECT_EQ(events_.events().size(), sent + 1);  // only job-done

  store_.point_to(2);
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b2"));
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), qt::install_tree(store_, 2)));
}

// Another program's hold on the install folder: an flock on its own open
// file description.
std::unique_ptr<quarvelle::UniqueFd> hold_folder(const fs::path& root) {
  auto fd = std::make_unique<quarvelle::UniqueFd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Another program (a second launcher, the driver) working on the install
// folder past the wait ends every job with its text, and nothing is
// changed; the uninstall, which the launcher makes of the engine's small
// steps, too.
TEST_F(JobsTest, AnotherProgramUpdatingTheFolderEndsEveryJobAndChangesNothing) {
  install_b1();
  store_.point_to(2);
  fs::remove(root_ / "empty.txt");  // something for a repair to do
  const qt::Tree before = qt::snapshot(root_);
  qt::FakeLockWait fake;
  hooks_.apply.lock_wait = fake.wait();
  {
    auto other = hold_folder(root_);
    for (JobKind job :
         {JobKind::kUpdate, JobKind::kVerify, JobKind::kRepair, JobKind::kUninstall}) {
      fake.slept = std::chrono::milliseconds(0);
      EXPECT_EQ(run(job),
                done_json(job_name(job), false, false, "another program is updating this folder"));
      EXPECT_EQ(fake.slept, quarvelle::kFolderLockWait) << job_name(job);
      EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), before)) << job_name(job);
    }
  }
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b2"));
}

// A job that starts while another program is still finishing with the
// folder (a launcher closed during its job) waits for it and goes ahead; a
// stop during the wait ends the job as paused, except an uninstall, which
// never looks at the flag.
TEST_F(JobsTest, AJobWaitsAWhileForTheFolder) {
  install_b1();
  store_.point_to(2);
  auto other = hold_folder(root_);
  qt::FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n == 20) other.reset();
  };
  hooks_.apply.lock_wait = fake.wait();
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b2"));
  EXPECT_EQ(fake.sleeps, 20);

  other = hold_folder(root_);
  qt::FakeLockWait stopping;
  stopping.on_sleep = [&](int n) {
    if (n == 3) state_->cancel_flag()->store(true);
  };
  hooks_.apply.lock_wait = stopping.wait();
  EXPECT_EQ(run(JobKind::kVerify), done_json("verify", false, true, kPaused));
  EXPECT_EQ(stopping.sleeps, 3);
  stopping.slept = std::chrono::milliseconds(0);
  EXPECT_EQ(run(JobKind::kUninstall),
            done_json("uninstall", false, false, "another program is updating this folder"));
  EXPECT_EQ(stopping.slept, quarvelle::kFolderLockWait);
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), qt::install_tree(store_, 2)));
}

// The folder stays held from the job's start to its end, between the
// engine's steps too: here at every report of an uninstall, which the
// launcher makes of the engine's small steps.
TEST_F(JobsTest, TheFolderIsHeldForTheWholeJob) {
  install_b1();
  struct Probe final : EventSender {
    fs::path root;
    int reports = 0;
    int free = 0;  // reports at which another program could have taken the folder
    void emit(const std::string& event, std::string) override {
      if (event != "job") return;
      ++reports;
      quarvelle::UniqueFd other(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
      if (::flock(other.get(), LOCK_EX | LOCK_NB) == 0) ++free;
    }
  } probe;
  probe.root = root_;
  ASSERT_FALSE(state_->try_start_job(JobKind::kUninstall).has_value());
  run_job(*state_, JobKind::kUninstall, probe, hooks_);
  EXPECT_GT(probe.reports, 0);
  EXPECT_EQ(probe.free, 0);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(JobsTest, CancelledUpdatePausesAndResumes) {
  store_.point_to(1);
  state_->cancel_flag()->store(true);
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", false, true, kPaused));
  EXPECT_FALSE(fs::exists(root_ / ".brackenhue/installed.json"));
  state_->cancel_flag()->store(false);  // as start_job does
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b1"));
}

// Pause while the store answers 503 (it asks for two minutes between
// attempts) or while a chunk trickles in: the update ends as paused soon
// after, not with the download error after its retries, and asks for that
// chunk no more; the next update resumes.
TEST_F(JobsTest, APauseEndsAnUpdateThatWaitsOnTheStore) {
  store_.point_to(1);
  const std::string chunk = store_.chunk_keys(1).front();
  auto object = store_.publisher().read_object(chunk);
  ASSERT_TRUE(object.ok());
  testkit::Reply trickle =
      testkit::Reply::with_body(*object).trickled(std::chrono::milliseconds(100));
  const std::pair<std::string, testkit::Reply> cases[] = {
      {"retries", testkit::Reply::with_status(503).header("Retry-After", "120")},
      {"slow chunk", trickle},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    testkit::HttpTestServer server;
    server.serve_directory(store_.dir());
    auto gate = std::make_shared<testkit::Gate>();
    testkit::Reply held = reply;
    held.hold = gate;
    server.script("/" + chunk, held);
    server.script("/" + chunk, reply, 5);
    set_store(server.url());
    state_->cancel_flag()->store(false);  // as start_job does

    auto job = std::async(std::launch::async, [&] { return run(JobKind::kUpdate); });
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    gate->open();
    state_->cancel_flag()->store(true);  // as stop_job does
    // A guard against a hang, not a timing: without the flag the job
    // would take minutes.
    ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(job.get(), done_json("update", false, true, kPaused));
    EXPECT_EQ(server.count("/" + chunk), 1u);
    EXPECT_FALSE(fs::exists(root_ / ".brackenhue/installed.json"));
  }
  state_->cancel_flag()->store(false);
  set_store(store_.dir().string());
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b1"));
}

TEST_F(JobsTest, UpdateErrorsEndTheJobWithTheirText) {
  // No pointer published yet.
  EXPECT_EQ(
      run(JobKind::kUpdate),
      done_json("update", false, false, "ue5/channels/stable/mac-arm64.json is not in the store"));
  store_.point_to(1);
  hooks_.apply.game_running = [](const fs::path&) { return true; };
  EXPECT_EQ(run(JobKind::kUpdate),
            done_json("update", false, false, "brackenhue is running: close the game first"));
}

TEST_F(JobsTest, UpdateKeepsTheSettingsChannel) {
  ASSERT_TRUE(state_
                  ->update_settings([](Settings& s) {
                    s.channel = "beta";
                    return true;
                  })
                  .ok());
  store_.point_to(1);  // stable only
  EXPECT_EQ(
      run(JobKind::kUpdate),
      done_json("update", false, false, "ue5/channels/beta/mac-arm64.json is not in the store"));
  EXPECT_EQ(state_->current_settings().channel, "beta");
}

TEST_F(JobsTest, VerifyCountsDamagedFiles) {
  install_b1();
  EXPECT_EQ(run(JobKind::kVerify),
            done_json("verify", true, false, "Every file matches the installed build"));

  qt::put_file(root_ / "Readme.TXT", "changed");
  EXPECT_EQ(run(JobKind::kVerify),
            done_json("verify", false, false, "1 file does not match: Repair downloads it again",
                      {"Readme.TXT"}));

  fs::remove(root_ / "Game.app/Contents/MacOS/Game");
  EXPECT_EQ(run(JobKind::kVerify),
            done_json("verify", false, false, "2 files do not match: Repair downloads them again",
                      {"Game.app/Contents/MacOS/Game", "Readme.TXT"}));
  const auto last = events_.payloads("job").back();
  EXPECT_NE(last.find(R"({"job":"verify","phase":"verifying")"), std::string::npos);
}

TEST_F(JobsTest, VerifyStoppedOrWithNothingInstalled) {
  EXPECT_EQ(run(JobKind::kVerify), done_json("verify", false, false, "nothing is installed here"));
  install_b1();
  state_->cancel_flag()->store(true);
  EXPECT_EQ(run(JobKind::kVerify), done_json("verify", false, true, kPaused));
}

// A path in a job's text is shown as every outside value is: a folder name
// that holds a right-to-left override or a line break is escaped, so the
// page's line reads as written. Before, the raw U+202E reached the page.
TEST_F(JobsTest, PathsInAJobsTextAreShownEscaped) {
  root_ = dir_.path() /
          "Brack\xe2\x80\xae"
          "enhue\ngame";
  ASSERT_TRUE(state_
                  ->update_settings([&](Settings& s) {
                    s.install_dir = root_.string();
                    return true;
                  })
                  .ok());
  install_b1();
  const fs::path journal = root_ / ".brackenhue/journal.json";
  fs::create_directory(journal);
  const std::string shown =
      dir_.path().string() + "/Brack\\u202eenhue\\ngame/.brackenhue/journal.json";
  EXPECT_EQ(quarvelle::shown_path(journal), shown);
  EXPECT_EQ(run(JobKind::kVerify),
            done_json("verify", false, false,
                      "the build data is malformed: " + shown +
                          " is a folder, not a file: remove it, then try again"));
}

TEST_F(JobsTest, RepairRestoresTheInstalledBuildFromItsRecord) {
  install_b1();
  // The channel moved on; the repair still restores build 1.
  store_.point_to(2);
  qt::put_file(root_ / "Readme.TXT", "changed");
  fs::remove(root_ / "Game.app/Contents/Resources/more.pak");
  EXPECT_EQ(run(JobKind::kRepair), done_json("repair", true, false, "Repaired 2 files"));
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), qt::install_tree(store_, 1)));
}

TEST_F(JobsTest, RepairWithNothingToDoNeverOpensTheStore) {
  EXPECT_EQ(run(JobKind::kRepair), done_json("repair", false, false, "nothing is installed"));
  install_b1();
  set_store("ftp://nowhere.invalid");  // opening it would fail
  EXPECT_EQ(run(JobKind::kRepair), done_json("repair", true, false, "Nothing to repair"));
  qt::put_file(root_ / "Readme.TXT", "changed");
  const std::string failed = run(JobKind::kRepair);
  EXPECT_NE(failed.find(R"("ok":false,"cancelled":false)"), std::string::npos) << failed;
}

TEST_F(JobsTest, RepairStopped) {
  install_b1();
  fs::remove(root_ / "Readme.TXT");
  state_->cancel_flag()->store(true);
  EXPECT_EQ(run(JobKind::kRepair), done_json("repair", false, true, kPaused));
}

// Forwards every event and sets the cancel flag at the first download
// report, as Pause in the middle of a download does.
class PauseAtDownload final : public EventSender {
 public:
  PauseAtDownload(AppState& state, EventSender& events) : state_(state), events_(events) {}
  void emit(const std::string& event, std::string payload_json) override {
    if (payload_json.find(R"("phase":"downloading")") != std::string::npos) {
      state_.cancel_flag()->store(true);
    }
    events_.emit(event, std::move(payload_json));
  }

 private:
  AppState& state_;
  EventSender& events_;
};

bool status_says_repair_unfinished(const AppState& state) {
  const std::string status = launcher_status_json(launcher_status(state, StatusHooks::real()));
  EXPECT_NE(status.find(R"("repairUnfinished":)"), std::string::npos) << status;
  return status.find(R"("repairUnfinished":true)") != std::string::npos;
}

// A repair that did not finish (paused, failed, or the launcher closed) is
// known from the install folder itself: the status says so, also to a
// launcher started afterwards, until a repair finishes. What was left for
// a build another program has since replaced says nothing.
TEST_F(JobsTest, AnUnfinishedRepairIsKnownUntilARepairFinishes) {
  install_b1();
  EXPECT_FALSE(status_says_repair_unfinished(*state_));
  qt::put_file(root_ / "Readme.TXT", "changed");

  ASSERT_FALSE(state_->try_start_job(JobKind::kRepair).has_value());
  PauseAtDownload pausing(*state_, events_);
  run_job(*state_, JobKind::kRepair, pausing, hooks_);
  EXPECT_EQ(events_.payloads("job-done").back(), done_json("repair", false, true, kPaused));
  EXPECT_TRUE(status_says_repair_unfinished(*state_));
  const AppState restarted(state_->settings_path(), state_->launcher_version(),
                           state_->current_settings(), store_.keys());
  EXPECT_TRUE(status_says_repair_unfinished(restarted));

  state_->cancel_flag()->store(false);  // as start_job does
  EXPECT_EQ(run(JobKind::kRepair), done_json("repair", true, false, "Repaired 1 file"));
  EXPECT_FALSE(status_says_repair_unfinished(*state_));
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), qt::install_tree(store_, 1)));

  // Failed on a store that cannot be reached, then another build installed
  // over it.
  const std::string store = store_.dir().string();
  qt::put_file(root_ / "Readme.TXT", "changed");
  set_store("ftp://nowhere.invalid");
  const std::string failed = run(JobKind::kRepair);
  EXPECT_NE(failed.find(R"("ok":false,"cancelled":false)"), std::string::npos) << failed;
  EXPECT_TRUE(status_says_repair_unfinished(*state_));
  set_store(store);
  store_.point_to(2);
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b2"));
  EXPECT_FALSE(status_says_repair_unfinished(*state_));
}

// A verify that finds every file whole ends what an unfinished repair left
// known; one that finds damage keeps it.
TEST_F(JobsTest, AVerifyThatFindsEveryFileWholeEndsAnUnfinishedRepair) {
  install_b1();
  qt::put_file(root_ / "Readme.TXT", "changed");
  set_store("ftp://nowhere.invalid");
  EXPECT_NE(run(JobKind::kRepair).find(R"("ok":false)"), std::string::npos);
  EXPECT_TRUE(status_says_repair_unfinished(*state_));
  EXPECT_NE(run(JobKind::kVerify).find("1 file does not match"), std::string::npos);
  EXPECT_TRUE(status_says_repair_unfinished(*state_));
  for (const auto& file : qt::game_build(1).files) {
    if (file.path == "Readme.TXT") qt::put_file(root_ / file.path, file.bytes, 0644);
  }
  EXPECT_EQ(run(JobKind::kVerify),
            done_json("verify", true, false, "Every file matches the installed build"));
  EXPECT_FALSE(status_says_repair_unfinished(*state_));
}

TEST_F(JobsTest, UninstallRemovesTheListedFilesAndTheRecords) {
  install_b1();
  qt::put_file(root_ / "Game.app/extra.txt", "mine");
  qt::put_file(root_ / "notes.txt", "mine");
  clock_.step = std::chrono::milliseconds(100);  // every report passes the throttle
  state_->cancel_flag()->store(true);            // the uninstall does not look at it
  const size_t sent = events_.payloads("job").size();
  EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, kRemoved));
  EXPECT_TRUE(state_->cancel_flag()->load());

  const qt::Tree want = {
      {"Game.app", {}},
      {"Game.app/extra.txt", {}},
      {"notes.txt", {}},
  };
  qt::Tree got = qt::snapshot(root_);
  ASSERT_EQ(got.size(), want.size()) << qt::describe(got);
  for (const auto& [path, entry] : want) EXPECT_TRUE(got.count(path)) << path;

  const auto progress = events_.payloads("job");
  const auto& files = store_.build(1).manifest.files;
  ASSERT_EQ(progress.size() - sent, files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const uint64_t n = i + 1;
    EXPECT_EQ(progress[sent + i],
              job_progress_json(JobProgress{"uninstall", "removing", n, files.size(), n,
                                            files.size(), files[i].path}));
  }
}

// A game folder the player replaced by a link to a folder of their own
// elsewhere: the files behind it (named as the game's) are not inside the
// install folder, and neither the uninstall nor an update's removal of a
// dropped file goes through the link; the rest of the game goes as usual.
TEST_F(JobsTest, RemovalsNeverGoThroughALinkTheyMeetInTheInstall) {
  const fs::path outside = dir_.path() / "players-own";
  auto link_in = [&](const std::string& folder) {
    fs::remove_all(root_ / folder);
    fs::create_symlink(outside, root_ / folder);
  };
  const std::vector<std::pair<std::string, std::string>> mine = {
      {"Stuff/legacy.dat", "the player's own copy"},
      {"Contents/MacOS/Game", "the player's"},
      {"Contents/Resources/data.pak", "the player's"},
      {"Contents/Resources/empty-folder/.keep", ""},
  };
  auto put_mine = [&] {
    fs::remove_all(outside);
    for (const auto& [path, bytes] : mine) qt::put_file(outside / path, bytes);
  };
  auto expect_mine = [&] {
    for (const auto& [path, bytes] : mine) {
      ASSERT_TRUE(fs::exists(outside / path)) << path;
      EXPECT_EQ(qt::file_text(outside / path), bytes) << path;
    }
  };

  // The update to b2 drops Old/Stuff/legacy.dat.
  install_b1();
  put_mine();
  link_in("Old");
  store_.point_to(2);
  EXPECT_EQ(run(JobKind::kUpdate), done_json("update", true, false, "Installed build b2"));
  expect_mine();
  EXPECT_TRUE(fs::is_symlink(root_ / "Old"));

  // The uninstall, with the game's own bundle folder linked away.
  put_mine();
  link_in("Game.app");
  const std::string kept = std::string(kRemoved) + ". Game files behind the link " +
                           quarvelle::shown_path(root_ / "Game.app") +
                           " lie outside the install folder and were left there";
  EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, kept));
  expect_mine();
  EXPECT_TRUE(fs::is_symlink(root_ / "Game.app"));
  EXPECT_FALSE(fs::exists(root_ / "Readme.TXT"));
  EXPECT_FALSE(fs::exists(root_ / ".brackenhue"));
}

TEST_F(JobsTest, UninstallOfAWholeFolderRemovesItAndThrottles) {
  install_b1();
  const size_t sent = events_.payloads("job").size();
  EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, kRemoved));
  EXPECT_FALSE(fs::exists(root_));
  // The clock stands still: the first report and the last (done = total).
  const auto progress = events_.payloads("job");
  ASSERT_EQ(progress.size() - sent, 2u);
  EXPECT_NE(progress[sent].find(R"("done":1,"total":7)"), std::string::npos);
  EXPECT_NE(progress[sent + 1].find(R"("done":7,"total":7)"), std::string::npos);

  // Nothing installed and no folder: still a success.
  EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, kRemoved));
}

TEST_F(JobsTest, UninstallWithADamagedRecordRemovesOnlyTheRecords) {
  const std::string damaged =
      "The install record was damaged, so only the launcher's records were removed. Delete the "
      "game files in " +
      root_.string() + " by hand";
  struct Case {
    const char* name;
    const char* file;  // under .brackenhue
    const char* bytes;
  };
  const Case cases[] = {
      {"installed.json", "installed.json", "{not json"},
      {"journal", "journal.json", "{not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_b1();
    qt::put_file(root_ / ".brackenhue" / c.file, c.bytes);
    EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, damaged));
    EXPECT_FALSE(fs::exists(root_ / ".brackenhue"));
    EXPECT_TRUE(fs::exists(root_ / "Readme.TXT"));
    fs::remove_all(root_);
  }
}

// A folder of the same file system bound inside the launcher's records (a
// player's odd set-up) is not entered: the uninstall removes what is the
// launcher's own, stops at the mount and says where.
TEST_F(JobsTest, UninstallNeverEntersAMountInsideTheRecords) {
  install_b1();
  const fs::path mine = dir_.path() / "player";
  qt::put_file(mine / "saves" / "slot1", "the player's own");
  const qt::Tree theirs = qt::snapshot(mine);
  const fs::path pinned = root_ / ".brackenhue" / "staging" / "pinned";
  fs::create_directories(pinned);
  qt::MountEnd end = qt::run_on_bind_mount(mine, pinned, [&]() -> std::string {
    run_job(*state_, JobKind::kUninstall, events_, hooks_);
    std::string wrong;
    if (qt::snapshot(mine) != theirs)
      wrong += "the player's folder now:\n" + qt::describe(qt::snapshot(mine));
    const std::string done = events_.payloads("job-done").back();
    const std::string where = "\"message\":\"" + pinned.string() + ": ";
    if (done.find(where) == std::string::npos) wrong += "answered " + done;
    return wrong;
  });
  if (!end.mounted) GTEST_SKIP() << end.text;
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(qt::snapshot(mine), theirs);
}

TEST_F(JobsTest, UninstallRefusedWhileTheGameRuns) {
  install_b1();
  const qt::Tree before = qt::snapshot(root_);
  hooks_.apply.game_running = [this](const fs::path& p) { return p == root_; };
  EXPECT_EQ(run(JobKind::kUninstall),
            done_json("uninstall", false, false, "brackenhue is running: close the game first"));
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), before));
}

// An uninstall that found no folder to hold removes nothing, even an
// install another program put at the path while the job started (here
// between the job's look at the folder and its look at the game).
TEST_F(JobsTest, UninstallWithNoFolderLeavesOneMadeMeanwhile) {
  install_b1();
  const qt::Tree before = qt::snapshot(root_);
  const fs::path aside = dir_.path() / "aside";
  fs::rename(root_, aside);
  hooks_.apply.game_running = [&](const fs::path&) {
    if (fs::exists(aside)) fs::rename(aside, root_);
    return false;
  };
  EXPECT_EQ(run(JobKind::kUninstall), done_json("uninstall", true, false, kRemoved));
  EXPECT_TRUE(qt::same_tree(qt::snapshot(root_), before));
}

TEST(JobDoneFrom, OutcomesTable) {
  struct Case {
    quarvelle::Result<JobOutcome> outcome;
    JobDone want;
  };
  const std::vector<Case> cases = {
      {JobOutcome{"fine", {}}, {"verify", true, false, "fine", {}}},
      {JobOutcome{"2 files", {"a", "b"}}, {"verify", false, false, "2 files", {"a", "b"}}},
      {quarvelle::unexpected(UpdateError::cancelled()),
       {"verify", false, true, std::string(kPaused), {}}},
      {quarvelle::unexpected(UpdateError::no_space(10, 3)),
       {"verify", false, false, "not enough free space: 10 bytes needed, 3 available", {}}},
      {quarvelle::unexpected(UpdateError::refused("nothing is installed")),
       {"verify", false, false, "nothing is installed", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(job_done_from("verify", c.outcome), c.want);
}

TEST(StartJobThread, RunsTheJobAndClearsIt) {
  qt::TempDir dir;
  Settings settings;
  settings.install_dir = (dir.path() / "nothing").string();
  settings.channel = "stable";
  auto state = std::make_shared<AppState>(settings_path_in(dir.path()), "0.2.1", settings,
                                          quarvelle::TrustedKeys{});
  // Sends job-done after the running job was cleared; the test waits for it.
  struct Waiting final : EventSender {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> done;  // guarded by mu
    std::shared_ptr<AppState> state;
    bool cleared_first = false;  // guarded by mu
    void emit(const std::string& event, std::string payload) override {
      std::lock_guard<std::mutex> lock(mu);
      if (event != "job-done") return;
      cleared_first = !state->running_job().has_value();
      done.push_back(std::move(payload));
      cv.notify_all();
    }
  };
  auto events = std::make_shared<Waiting>();  // the thread keeps its own hold
  events->state = state;
  // The start is answered before the job sends anything.
  bool accepted_first = false;
  auto accepted = [events, &accepted_first] {
    std::lock_guard<std::mutex> lock(events->mu);
    accepted_first = events->done.empty();
  };
  ASSERT_FALSE(state->try_start_job(JobKind::kVerify).has_value());
  ASSERT_TRUE(start_job_thread(state, JobKind::kVerify, events, accepted).ok());
  std::unique_lock<std::mutex> lock(events->mu);
  events->cv.wait(lock, [&] { return !events->done.empty(); });
  EXPECT_TRUE(accepted_first);
  EXPECT_TRUE(events->cleared_first);
  EXPECT_EQ(events->done[0],
            job_done_json(JobDone{"verify", false, false, "nothing is installed here", {}}));
  events->state.reset();
}

}  // namespace
}  // namespace launcher
