#include "launcher/src/main/game.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/display/display_choice.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/game_running.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/publisher.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::SourceFile;
using quarvelle::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The events sent, in order; wait_for blocks until `n` have come (a watch
// thread sends the last one).
class RecordingEvents : public EventSender {
 public:
  void emit(const std::string& event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event + " " + payload_json);
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a guard against a hung watch, not a timing check.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

const std::string kTrue = "game {\"playing\":true}";
const std::string kFalse = "game {\"playing\":false}";

Choice windowed_choice() {
  Choice c;
  c.screen_id = "5";
  c.screen_index = 1;
  c.mode = WindowMode::kWindowed;
  c.size = {1920, 1080};
  return c;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hooks that start real processes but scan and pause as the test says.
// Watch threads are joined when the world goes, so none outlives the
// objects it reports to: declare the world after them.
class FakeWorld {
 public:
  ~FakeWorld() {
    for (std::thread& t : threads_) t.join();
  }

  std::atomic<int> scans{0};  // the watch's
  std::atomic<int> pauses{0};
  int running_scans = 0;  // the first this many scans of the watch see the game
  // What launch_game's own look finds before it starts anything.
  std::atomic<bool> running_before_start{false};
  std::atomic<int> looks_before_start{0};
  // The screens connected: windowed_choice()'s own screen among them.
  std::vector<ScreenRecord> screens = {two_screens()};

  static std::vector<ScreenRecord> two_screens() {
    ScreenRecord main{"3", "Main", {{2560, 1440}}, {2560, 1440}, {2560, 1415}, 0, true};
    ScreenRecord side{"5", "Side", {{2560, 1440}, {1920, 1080}}, {2560, 1440}, {2560, 1440}, 1,
                      false};
    return {main, side};
  }

  GameHooks hooks() {
    GameHooks h = GameHooks::real();
    h.screens = [this] { return screens; };
    h.is_running = [this](const fs::path&) {
      if (!in_watch) {
        ++looks_before_start;
        return running_before_start.load();
      }
      return scans++ < running_scans;
    };
    h.pause = [this] { ++pauses; };
    h.run_detached = [this](std::function<void()> body) -> quarvelle::Expected<void, std::string> {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.emplace_back([body = std::move(body)] {
        in_watch = true;
        body();
      });
      return {};
    };
    return h;
  }

  static thread_local bool in_watch;  // on a watch thread

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

thread_local bool FakeWorld::in_watch = false;

TEST(GameLaunchArgs, FollowThePick) {
  struct Case {
    Choice choice;
    std::vector<std::string> args;
  };
  Choice minus = windowed_choice();
  minus.screen_index = -1;
  minus.mode = WindowMode::kBorderless;
  Choice odd = windowed_choice();
  odd.screen_id = "a b;$(x)";
  odd.mode = WindowMode::kFullscreen;
  odd.size = {4294967295u, 0};
  const Case cases[] = {
      {windowed_choice(),
       {"-BrackenhueScreen=5", "-BrackenhueScreenIndex=1", "-BrackenhueWindow=windowed",
        "-BrackenhueResolution=1920x1080"}},
      {minus,
       {"-BrackenhueScreen=5", "-BrackenhueScreenIndex=-1", "-BrackenhueWindow=borderless",
        "-BrackenhueResolution=1920x1080"}},
      {odd,
       {"-BrackenhueScreen=a b;$(x)", "-BrackenhueScreenIndex=1", "-BrackenhueWindow=fullscreen",
        "-BrackenhueResolution=4294967295x0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(game_launch_args(c.choice), c.args);
}

TEST(GameCommandTest, BundlesRunTheirExecutableOtherKindsRunTheTarget) {
  TempDir tmp;
  const fs::path root = tmp.path() / "Game";
  put_file(root / "Game.app" / "Contents" / "MacOS" / "Game", "x", 0755);
  put_file(root / "bin" / "game", "x", 0755);
  const std::vector<std::string> args = {"-a"};

  EXPECT_EQ(game_command("mac-app", root, root / "Game.app", args),
            (GameCommand{root / "Game.app" / "Contents" / "MacOS" / "Game", args, std::nullopt}));
  EXPECT_EQ(game_command("mac-app", root, root / "bin" / "game", args),
            (GameCommand{root / "bin" / "game", args, std::nullopt}));
  // The kind is compared byte for byte.
  EXPECT_EQ(game_command("Mac-App", root, root / "Game.app", args),
            (GameCommand{root / "Game.app", args, root}));
  EXPECT_EQ(game_command("exe", root, root / "bin" / "game", {}),
            (GameCommand{root / "bin" / "game", {}, root}));

  // A relative install folder still gives an absolute program.
  GameCommand relative = game_command("exe", "Game", fs::path("Game") / "bin" / "game", {});
  EXPECT_TRUE(relative.program.is_absolute());
  EXPECT_EQ(relative.program, fs::current_path() / "Game" / "bin" / "game");
}

SourceFile game_file(std::string path, std::string bytes, bool exec) {
  SourceFile f;
  f.path = std::move(path);
  f.bytes = std::move(bytes);
  f.exec = exec;
  return f;
}

// A script that writes its working folder and each argument (one a line)
// to `out`, then exits.
std::string recorder_script(const fs::path& out) {
  return "#!/bin/sh\npwd > '" + out.string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
         out.string() + "'; done\n";
}

TEST(SpawnGame, RunsTheProgramWithItsArgumentsVerbatim) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out.txt";
  put_file(tmp.path() / "bin" / "game", recorder_script(out), 0755);
  GameCommand command{tmp.path() / "bin" / "game",
                      {"a b", "$(touch pwned)", "; touch pwned2", "*"},
                      tmp.path() / "bin"};
  auto started = spawn_game(command);
  ASSERT_TRUE(started.ok()) << started.error();
  (*started)->wait();
  EXPECT_EQ(read_all(out), fs::canonical(tmp.path() / "bin").string() +
                               "\na b\n$(touch pwned)\n; touch pwned2\n*\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "bin" / "pwned"));
  EXPECT_FALSE(fs::exists(tmp.path() / "bin" / "pwned2"));
}

TEST(SpawnGame, AnswersTheSystemErrorWhenNothingCanRun) {
  TempDir tmp;
  put_file(tmp.path() / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    fs::path program;
    std::string error;
  };
  const Case cases[] = {
      {tmp.path() / "missing", "No such file or directory (os error 2)"},
      {tmp.path() / "not-executable", "Permission denied (os error 13)"},
      {tmp.path(), "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    auto started = spawn_game(GameCommand{c.program, {}, std::nullopt});
    ASSERT_FALSE(started.ok()) << c.program;
    EXPECT_EQ(started.error(), c.error) << c.program;
  }
  // A working folder that does not exist stops the start too.
  put_file(tmp.path() / "ok", "#!/bin/sh\n", 0755);
  auto started = spawn_game(GameCommand{tmp.path() / "ok", {}, tmp.path() / "nowhere"});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

// An install folder with a published build, settings pointing at it, and an
// AppState over them.
// A process that ends at once.
class ImmediateGame : public StartedGame {
 public:
  void wait() override {}
};

// Public: the refusal table arranges through it.
class LaunchGameTest : public ::testing::Test {
 public:
  fs::path install() const { return tmp_.path() / install_name_; }
  fs::path out() const { return tmp_.path() / "out.txt"; }
  fs::path settings_file() const { return tmp_.path() / "config" / "settings.json"; }

  // Publishes `files` with the given launch target and installs them.
  void install_build(std::vector<SourceFile> files, std::string launch_path,
                     std::string launch_kind = "mac-app") {
    quarvelle::testing::Publisher publisher(tmp_.path() / "store");
    quarvelle::testing::BuildSpec spec;
    spec.files = std::move(files);
    spec.launch_path = std::move(launch_path);
    spec.launch_kind = std::move(launch_kind);
    auto build = publisher.publish_build(spec);
    ASSERT_TRUE(build.ok()) << build.error().text();
    ASSERT_TRUE(quarvelle::testing::write_install_records(
                    install(), quarvelle::testing::installed_record(*build, "stable", 1),
                    build->manifest_gzip)
                    .ok());
    ASSERT_TRUE(quarvelle::testing::write_game_files(install(), spec.files).ok());
  }

  // A bundle Game.app whose executable records its folder and arguments.
  void install_recording_bundle() {
    install_build({game_file("Game.app/Contents/MacOS/Game", recorder_script(out()), true),
                   game_file("Game.app/Contents/Info.plist", "<plist/>", false)},
                  "Game.app");
  }

  // Makes the state with a pending pick (or none) and saves it, so the file
  // shows what launch_game left behind.
  void make_state(std::optional<Choice> display) {
    Settings s;
    s.install_dir = install().string();
    s.channel = "stable";
    s.display = std::move(display);
    state_ = std::make_unique<AppState>(settings_file(), "0.2.1", s, quarvelle::TrustedKeys{});
    ASSERT_TRUE(state_->save_settings(s).ok());
  }

  std::optional<Choice> pending_on_disk() const { return load_settings(settings_file()).display; }

  TempDir tmp_;
  std::string install_name_ = "Game";
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::unique_ptr<AppState> state_;
  FakeWorld world_;  // last: joins the watch threads first
};

TEST_F(LaunchGameTest, StartsTheBundleWithThePickThenWatchesUntilTheGameHasGone) {
  install_recording_bundle();
  make_state(windowed_choice());
  world_.running_scans = 2;

  auto answer = launch_game(*state_, events_, world_.hooks());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The start consumed the pick, in memory and on disk.
  EXPECT_EQ(state_->current_settings().display, std::nullopt);
  EXPECT_EQ(pending_on_disk(), std::nullopt);

  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_FALSE(state_->playing()->load());
  // Scanned at once after the process ended, then once per pause.
  EXPECT_EQ(world_.scans.load(), 3);
  EXPECT_EQ(world_.pauses.load(), 2);
  // The bundle ran in the launcher's own folder with the four arguments.
  EXPECT_EQ(read_all(out()), fs::current_path().string() +
                                 "\n-BrackenhueScreen=5\n-BrackenhueScreenIndex=1\n"
                                 "-BrackenhueWindow=windowed\n-BrackenhueResolution=1920x1080\n");
}

// The game opens as the page shows it: the pending pick fitted to the
// screens connected now when its screen is there (and then it is used up),
// else nothing given, the game's own settings deciding as the page then
// shows, and the pick kept for when its screen is back.
TEST_F(LaunchGameTest, TheGameGetsThePickAsTheDisplayStatusShowsIt) {
  install_recording_bundle();
  Choice fullscreen = windowed_choice();
  fullscreen.mode = WindowMode::kFullscreen;
  fullscreen.size = {3840, 2160};  // chosen while the screen was larger
  Choice moved = windowed_choice();
  moved.screen_index = 0;  // the screen is now listed first
  Choice gone = windowed_choice();
  gone.screen_id = "77";
  Choice cut = windowed_choice();
  cut.screen_id = std::string("5\0", 2);  // would reach the game as "5"
  Choice hostile = windowed_choice();
  hostile.screen_id = "\xe2\x80\xae\x1b[31m5";
  const std::vector<ScreenRecord> side_first = {FakeWorld::two_screens()[1]};
  struct Case {
    const char* name;
    Choice pick;
    std::vector<ScreenRecord> screens;
  };
  const Case cases[] = {
      {"as picked", windowed_choice(), FakeWorld::two_screens()},
      {"a fullscreen size the screen no longer has", fullscreen, FakeWorld::two_screens()},
      {"the screen at another place in the list", moved, side_first},
      {"the screen gone", gone, FakeWorld::two_screens()},
      {"no screens known", windowed_choice(), {}},
      {"an id with a NUL", cut, FakeWorld::two_screens()},
      {"an id with controls", hostile, FakeWorld::two_screens()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_state(c.pick);
    events_ = std::make_shared<RecordingEvents>();
    world_.screens = c.screens;
    const DisplayStatus shown = display_status_of(c.screens, c.pick, GameUserSettings{});
    std::string expected = fs::current_path().string() + "\n";
    if (shown.source == DisplaySource::kPending) {
      for (const std::string& arg : game_launch_args(*shown.current)) expected += arg + "\n";
    }

    auto answer = launch_game(*state_, events_, world_.hooks());
    ASSERT_TRUE(answer.ok()) << answer.error();
    events_->wait_for(2);
    EXPECT_EQ(read_all(out()), expected);
    const std::optional<Choice> left =
        shown.source == DisplaySource::kPending ? std::nullopt : std::optional<Choice>(c.pick);
    EXPECT_EQ(state_->current_settings().display, left);
    EXPECT_EQ(pending_on_disk(), left);
  }
}

// The player picks another display while the game is starting: the game got
// the old pick, so the new one stays pending for the next start.
TEST_F(LaunchGameTest, APickSavedWhileTheGameStartsWaitsForTheNextStart) {
  install_recording_bundle();
  make_state(windowed_choice());
  Choice newer = windowed_choice();
  newer.mode = WindowMode::kBorderless;
  GameHooks hooks = world_.hooks();
  hooks.start = [&](const GameCommand& command) {
    // What set_display does on the pool meanwhile.
    EXPECT_TRUE(state_
                    ->update_settings([&](Settings& s) {
                      s.display = newer;
                      return true;
                    })
                    .ok());
    return spawn_game(command);
  };

  auto answer = launch_game(*state_, events_, hooks);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_THAT(read_all(out()), HasSubstr("-BrackenhueWindow=windowed"));
  EXPECT_EQ(state_->current_settings().display, newer);
  EXPECT_EQ(pending_on_disk(), newer);
}

TEST_F(LaunchGameTest, OtherKindsRunTheTargetInTheInstallFolderWithoutAPick) {
  install_build({game_file("bin/game", recorder_script(out()), true)}, "bin/game", "Mac-App");
  make_state(std::nullopt);

  auto answer = launch_game(*state_, events_, world_.hooks());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_EQ(read_all(out()), fs::canonical(install()).string() + "\n");
}

// The watch holds the game as playing until no program runs from the
// install folder, even after the started process has ended: here the game
// leaves a helper (a real executable inside the folder) running behind it.
TEST_F(LaunchGameTest, WatchesProgramsTheGameLeavesBehind) {
  std::string sleep_bytes = read_all("/bin/sleep");
  ASSERT_FALSE(sleep_bytes.empty());
  // The script ends only once the helper runs its own executable.
  const std::string script =
      "#!/bin/sh\nd=$(dirname \"$0\")\n\"$d/helper\" 0.5 </dev/null >/dev/null 2>&1 &\n"
      "until [ \"$(readlink /proc/$!/exe)\" = \"$(readlink -f \"$d/helper\")\" ]; do :; done\n";
  install_build({game_file("Game.app/Contents/MacOS/Game", script, true),
                 game_file("Game.app/Contents/MacOS/helper", sleep_bytes, true)},
                "Game.app");
  make_state(std::nullopt);

  std::atomic<int> seen_running{0};
  GameHooks hooks = world_.hooks();
  hooks.is_running = [&](const fs::path& dir) {
    bool running = quarvelle::is_game_running(dir);
    if (running) ++seen_running;
    return running;
  };
  hooks.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

  auto answer = launch_game(*state_, events_, hooks);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_GT(seen_running.load(), 0);
  EXPECT_FALSE(quarvelle::is_game_running(install()));
  EXPECT_FALSE(state_->playing()->load());
}

TEST_F(LaunchGameTest, RefusesWithoutChangingAnything) {
  struct Case {
    std::string name;
    std::function<void(LaunchGameTest&)> arrange;
    std::function<std::string(const LaunchGameTest&)> answer;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  auto text = [](std::string t) { return [t](const LaunchGameTest&) { return t; }; };
  const Case cases[] = {
      {"job running",
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         ASSERT_EQ(t.state_->try_start_job(JobKind::kVerify), std::nullopt);
       },
       text("Wait for the current task to finish")},
      {"already playing",
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         t.state_->playing()->store(true);
       },
       text("brackenhue is already running")},
      {"nothing installed", [](LaunchGameTest&) {}, text("The game is not installed")},
      {"broken install record",
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         put_file(t.install() / ".brackenhue" / "installed.json", "{", 0644);
       },
       text("the build data is malformed: installed.json: "), true},
      {"unfinished commit that cannot be replayed",
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         put_file(t.install() / ".brackenhue" / "journal.json", "{", 0644);
       },
       text("the build data is malformed: journal.json: "), true},
      {"commit cut short",  // the check's to finish: its replay may hash a whole build
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         auto record =
             quarvelle::parse_installed(file_text(t.install() / ".brackenhue" / "installed.json"));
         ASSERT_TRUE(record.ok());
         const quarvelle::Journal journal{std::string(quarvelle::kJournalSchema),
                                          record->build_id,
                                          std::string(quarvelle::kJournalMoving),
                                          {},
                                          {},
                                          {},
                                          *record};
         put_file(t.install() / ".brackenhue" / "journal.json",
                  quarvelle::write_journal_json(journal), 0644);
       },
       text("Wait for the current task to finish")},
      {"bundle without its executable",
       [](LaunchGameTest& t) {
         t.install_recording_bundle();
         fs::remove(t.install() / "Game.app" / "Contents" / "MacOS" / "Game");
       },
       [](const LaunchGameTest& t) {
         return "could not start " + (t.install() / "Game.app").string() +
                ": No such file or directory (os error 2)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "Game");
    fs::remove_all(tmp_.path() / "store");
    make_state(windowed_choice());
    c.arrange(*this);
    const bool was_playing = state_->playing()->load();

    auto answer = launch_game(*state_, events_, world_.hooks());
    ASSERT_FALSE(answer.ok());
    const std::string expected = c.answer(*this);
    if (c.prefix) {
      EXPECT_THAT(answer.error(), StartsWith(expected));
    } else {
      EXPECT_EQ(answer.error(), expected);
    }
    EXPECT_EQ(state_->playing()->load(), was_playing);
    EXPECT_EQ(state_->current_settings().display, windowed_choice());
    EXPECT_EQ(pending_on_disk(), windowed_choice());
    EXPECT_TRUE(events_->now().empty());
    EXPECT_FALSE(fs::exists(out()));
  }
}

// The install folder is the player's to name: a refusal shows its path as
// every message shows a path, a U+202E in it escaped.
TEST_F(LaunchGameTest, ARefusedStartShowsThePathEscaped) {
  install_name_ = "Game\xe2\x80\xae";
  install_recording_bundle();
  make_state(std::nullopt);
  fs::remove(install() / "Game.app" / "Contents" / "MacOS" / "Game");
  auto answer = launch_game(*state_, events_, world_.hooks());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "could not start " + tmp_.path().string() +
                                "/Game\\u202e/Game.app: No such file or directory (os error 2)");
  EXPECT_FALSE(state_->playing()->load());
}

// The game started another way (from its folder, by a second program) is
// not started a second time: launch_game finds it running, answers so and
// watches it to its end as a game it started, so the page shows it playing.
TEST_F(LaunchGameTest, AGameRunningAlreadyIsWatchedNotStartedAgain) {
  install_recording_bundle();
  make_state(windowed_choice());
  world_.running_before_start = true;
  world_.running_scans = 1;

  auto answer = launch_game(*state_, events_, world_.hooks());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "brackenhue is already running");
  EXPECT_EQ(world_.looks_before_start.load(), 1);
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_EQ(world_.scans.load(), 2);
  EXPECT_FALSE(state_->playing()->load());
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(pending_on_disk(), windowed_choice());
}

// The same with a real program running from the install folder and the
// real game-running check, the one the jobs use.
TEST_F(LaunchGameTest, AGameRunningFromTheFolderIsFoundByTheRealCheck) {
  std::string sleep_bytes = read_all("/bin/sleep");
  ASSERT_FALSE(sleep_bytes.empty());
  install_build({game_file("Game.app/Contents/MacOS/Game", recorder_script(out()), true),
                 game_file("Game.app/Contents/MacOS/helper", sleep_bytes, true)},
                "Game.app");
  make_state(std::nullopt);
  // The game, started another way: a program of the install folder. It is
  // ended (and reaped) when the test says, or when it leaves early.
  quarvelle::testing::RunningProgram game(install() / "Game.app/Contents/MacOS/helper", {"600"});
  ASSERT_TRUE(game.started());
  // Until it runs its own executable (a guard against a hang only).
  for (int i = 0; i < 3000 && !quarvelle::is_game_running(install()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(quarvelle::is_game_running(install()));

  GameHooks hooks = world_.hooks();
  hooks.is_running = [](const fs::path& dir) { return quarvelle::is_game_running(dir); };
  hooks.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  auto answer = launch_game(*state_, events_, hooks);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "brackenhue is already running");
  EXPECT_TRUE(state_->playing()->load());
  EXPECT_EQ(events_->now(), std::vector<std::string>{kTrue});
  EXPECT_FALSE(fs::exists(out()));
  game.end();
  // The game ends: the watch sees it gone.
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_FALSE(state_->playing()->load());
}

// Another program holds the folder: its update downloads or its verify
// hashes (the game would run under that update's commit), or a check on
// another thread is finishing a commit a crash cut short (the game would
// start from half-moved files). The game waits for it.
TEST_F(LaunchGameTest, NeverStartsWhileAnotherProgramHoldsTheFolder) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "a commit being finished" : "an update or verify");
    fs::remove_all(install());
    install_recording_bundle();
    make_state(std::nullopt);
    if (journal) put_file(install() / ".brackenhue" / "journal.json", "{", 0644);
    std::promise<void> locked;
    std::promise<void> done;
    std::thread holder([&] {
      auto lock = quarvelle::lock_install_folder(install());
      ASSERT_TRUE(lock.ok() && lock->held());
      locked.set_value();
      done.get_future().wait();
    });
    locked.get_future().wait();
    auto answer = launch_game(*state_, events_, world_.hooks());
    done.set_value();
    holder.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Wait for the current task to finish");
    EXPECT_FALSE(state_->playing()->load());
    EXPECT_FALSE(fs::exists(out()));
  }
}

// The start itself holds the folder, so an update that takes it next finds
// the game running; it lets go once the game runs.
TEST_F(LaunchGameTest, TheFolderIsHeldWhileTheGameStarts) {
  install_recording_bundle();
  make_state(std::nullopt);
  GameHooks hooks = world_.hooks();
  std::optional<bool> free_while_starting;
  hooks.start =
      [&](const GameCommand&) -> quarvelle::Expected<std::unique_ptr<StartedGame>, std::string> {
    std::thread([&] {
      auto other = quarvelle::lock_install_folder(install(), quarvelle::FolderLockWait::none());
      free_while_starting = other.ok();
    }).join();
    return std::unique_ptr<StartedGame>(std::make_unique<ImmediateGame>());
  };
  auto started = launch_game(*state_, events_, hooks);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(free_while_starting, std::optional<bool>(false));
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_TRUE(quarvelle::lock_install_folder(install(), quarvelle::FolderLockWait::none()).ok())
      << "the folder is let go once the game runs";
}

TEST_F(LaunchGameTest, AFailedSaveAfterTheStartIsAnsweredButTheGameIsWatched) {
  install_recording_bundle();
  make_state(windowed_choice());
  // The settings folder turns into a file: the next save cannot write.
  fs::remove_all(settings_file().parent_path());
  put_file(settings_file().parent_path(), "not a folder", 0644);

  auto answer = launch_game(*state_, events_, world_.hooks());
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("(os error "));
  EXPECT_EQ(state_->current_settings().display, windowed_choice());
  // The game started and is watched to its end all the same.
  EXPECT_THAT(events_->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_THAT(read_all(out()), HasSubstr("-BrackenhueResolution=1920x1080"));
}

TEST_F(LaunchGameTest, AWatchThatCannotStartClearsPlayingAgain) {
  install_recording_bundle();
  make_state(windowed_choice());
  GameHooks hooks = world_.hooks();
  // A stand-in process: nothing is left running behind the test.
  bool started = false;
  hooks.start =
      [&](const GameCommand&) -> quarvelle::Expected<std::unique_ptr<StartedGame>, std::string> {
    started = true;
    return std::unique_ptr<StartedGame>(std::make_unique<ImmediateGame>());
  };
  hooks.run_detached = [](std::function<void()>) -> quarvelle::Expected<void, std::string> {
    return quarvelle::unexpected(std::string("Resource temporarily unavailable"));
  };

  auto answer = launch_game(*state_, events_, hooks);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(started);
  EXPECT_EQ(answer.error(), "could not watch the game: Resource temporarily unavailable");
  EXPECT_FALSE(state_->playing()->load());
  EXPECT_THAT(events_->now(), ElementsAre(kTrue, kFalse));
  // The pick was not consumed: the page is told the game is not running.
  EXPECT_EQ(pending_on_disk(), windowed_choice());
}

TEST_F(LaunchGameTest, TheCommandAnswersItsRefusalAsText) {
  make_state(std::nullopt);
  std::vector<std::pair<bool, std::string>> answers;
  answer_launch_game(
      *state_, events_,
      CommandReply([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); }),
      nullptr);
  EXPECT_THAT(answers, ElementsAre(std::pair{false, std::string("The game is not installed")}));
}

// The setup step's case: a game found running, no started process.
TEST(StartGameWatch, WatchesAGameFoundRunningByScanningAlone) {
  auto events = std::make_shared<RecordingEvents>();
  FakeWorld world;
  world.running_scans = 3;
  auto playing = std::make_shared<std::atomic<bool>>(false);

  auto started = start_game_watch(playing, events, "/nowhere", nullptr, world.hooks());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_THAT(events->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_FALSE(playing->load());
  EXPECT_EQ(world.scans.load(), 4);
  EXPECT_EQ(world.pauses.load(), 3);
}

TEST(StartGameWatch, WaitsForTheStartedProcessBeforeTheFirstScan) {
  auto events = std::make_shared<RecordingEvents>();
  auto playing = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> waited{false};
  std::atomic<bool> scanned_before_wait{false};
  class Waited : public StartedGame {
   public:
    explicit Waited(std::atomic<bool>& w) : w_(w) {}
    void wait() override { w_ = true; }

   private:
    std::atomic<bool>& w_;
  };
  FakeWorld world;
  GameHooks hooks = world.hooks();
  hooks.is_running = [&](const fs::path&) {
    if (!waited) scanned_before_wait = true;
    return false;
  };
  hooks.pause = [] {};

  auto started =
      start_game_watch(playing, events, "/nowhere", std::make_unique<Waited>(waited), hooks);
  ASSERT_TRUE(started.ok());
  EXPECT_THAT(events->wait_for(2), ElementsAre(kTrue, kFalse));
  EXPECT_TRUE(waited.load());
  EXPECT_FALSE(scanned_before_wait.load());
}

}  // namespace
}  // namespace launcher
