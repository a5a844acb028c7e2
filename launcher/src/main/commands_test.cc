// The host's commands driven through the dispatcher as the page calls
// them: real settings files and install folders in a temp folder, a real
// signed test store served on 127.0.0.1 for the update check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/src/main/check_update.h"
#include "launcher/src/main/command_routes.h"
#include "launcher/src/main/dispatch.h"
#include "launcher/src/main/jobs.h"
#include "launcher/src/main/setup.h"
#include "launcher/src/main/testing/scoped_env.h"
#include "launcher/src/self_update/self_updater.h"
#include "launcher/src/self_update/testing/update_kit.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/src/keys/trusted_keys.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"
#include "quarvelle/testing/publisher.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::JsonValue;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;
using quarvelle::testkit::Gate;
using quarvelle::testkit::HttpTestServer;
using quarvelle::testkit::Reply;
using testing::ScopedEnv;

// One call's answer, which may come from a pool thread.
class Answer : public AwaitedReply {
 public:
  // Waits for the answer: "ok <json>" or "fail <text>".
  std::string get() {
    auto [ok, text] = wait();
    return (ok ? "ok " : "fail ") + text;
  }

  // Waits for the answer at most `limit`: a guard for answers that must not
  // wait on anything slow, so that a test of them fails instead of hanging.
  bool answered_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answered()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Far more than any command that does not wait on the network takes.
constexpr std::chrono::seconds kHangGuard{30};

class RecordingEvents : public EventSender {
 public:
  void emit(const std::string& event, std::string payload) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event + " " + payload);
    }
    sent_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits for the first event named `event` and answers its payload; none
  // when it has not come within kHangGuard.
  std::optional<std::string> wait_for(const std::string& event);

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  std::vector<std::string> events_;  // guarded by mutex_
};

std::optional<std::string> RecordingEvents::wait_for(const std::string& event) {
  const std::string prefix = event + " ";
  std::optional<std::string> found;
  std::unique_lock<std::mutex> lock(mutex_);
  sent_.wait_for(lock, kHangGuard, [&] {
    for (const std::string& e : events_) {
      if (e.rfind(prefix, 0) == 0) found = e.substr(prefix.size());
    }
    return found.has_value();
  });
  return found;
}

const JsonValue& member(const JsonValue& object, std::string_view key) {
  static const JsonValue kMissing = JsonValue::string("<missing>");
  const JsonValue* v = object.find(key);
  return v ? *v : kMissing;
}

std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members()) keys.push_back(m.first);
  return keys;
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.unset("BRACKENHUE_STORE");
    install_dir_ = tmp_.path() / "game";
    settings_path_ = tmp_.path() / "config" / "settings.json";
    Settings settings;
    settings.install_dir = install_dir_.string();
    settings.channel = "stable";
    routes_.start_job_thread = [this](std::shared_ptr<AppState>, JobKind job,
                                      std::shared_ptr<EventSender>,
                                      std::function<void()> accepted) -> CommandResult {
      started_.push_back(std::string(job_name(job)));
      if (fail_thread_) return quarvelle::unexpected(std::string("no threads left"));
      accepted();
      return {};
    };
    routes_.status_hooks.executable_path = [] {
      return std::optional<fs::path>("/Applications/Brackenhue.app/Contents/MacOS/brackenhue");
    };
    routes_.status_hooks.free_space = [](const fs::path&) -> quarvelle::Result<uint64_t> {
      return uint64_t{123456789};
    };
    make_state(settings, publisher_keys());
  }

  quarvelle::TrustedKeys publisher_keys() {
    auto keys = quarvelle::parse_trusted_keys(publisher_.trusted_keys_json());
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? *keys : quarvelle::TrustedKeys{};
  }

  void make_state(Settings settings, quarvelle::TrustedKeys keys) {
    dispatcher_.reset();
    state_ =
        std::make_shared<AppState>(settings_path_, "0.2.1", std::move(settings), std::move(keys));
    dispatcher_ = std::make_unique<CommandDispatcher>(
        state_, events_, "brackenhue-launcher/0.2.1 (mac-arm64)", routes_);
  }

  // Calls `command` and waits for its answer.
  std::string call(const std::string& command, const std::string& args = "{}") {
    Answer answer;
    CommandReply reply = answer.reply();
    EXPECT_TRUE(dispatcher_->dispatch_command(command, args, reply)) << command;
    reply = CommandReply();  // a handled call took the reply; this one is empty
    return answer.get();
  }

  JsonValue status() {
    std::string answer = call("status");
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    auto parsed = quarvelle::parse_json(answer.substr(3));
    EXPECT_TRUE(parsed.ok()) << answer;
    return parsed.ok() ? *parsed : JsonValue();
  }

  quarvelle::testing::PublishedBuild publish(const std::string& build_id, const std::string& body,
                                             const std::string& channel, uint64_t seq = 1) {
    quarvelle::testing::BuildSpec spec;
    spec.build_id = build_id;
    spec.chunk_size = 4;
    spec.files = {{"Game.app/Contents/MacOS/Game", body, true, {}},
                  {"Data/pak0", "pak-" + body, false, {}}};
    auto build = publisher_.publish_build(spec);
    EXPECT_TRUE(build.ok());
    EXPECT_TRUE(publisher_
                    .publish_pointer(*build, quarvelle::testing::pointer([&](auto& p) {
                      p.channel = channel;
                      p.seq = seq;
                      p.notes = "notes of " + build_id;
                    }))
                    .ok());
    return *build;
  }

  void install(const quarvelle::testing::PublishedBuild& build, const std::string& channel) {
    ASSERT_TRUE(quarvelle::testing::write_install_records(
                    install_dir_, quarvelle::testing::installed_record(build, channel, 1),
                    build.manifest_gzip)
                    .ok());
  }

  ScopedEnv env_;
  TempDir tmp_;
  fs::path install_dir_;
  fs::path settings_path_;
  quarvelle::testing::Publisher publisher_{tmp_.path() / "store"};
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  CommandRoutes routes_;
  std::vector<std::string> started_;
  bool fail_thread_ = false;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(CommandsTest, StatusWithNothingInstalledHasEveryKeyInOrder) {
  JsonValue s = status();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "installDir", "defaultInstallDir", "channel", "store", "storeIsDefault",
                            "installed", "installedError", "busy", "playing", "launcherVersion",
                            "launcherNotice", "platform", "freeBytes", "trustedKeys", "savedDir"}));
  EXPECT_EQ(member(s, "installDir").text(), install_dir_.string());
  EXPECT_EQ(member(s, "defaultInstallDir").text(),
            (tmp_.path() / "home/Library/Application Support/brackenhue/Game").string());
  EXPECT_EQ(member(s, "channel").text(), "stable");
  EXPECT_EQ(member(s, "store").text(), std::string(default_store_url()));
  EXPECT_TRUE(member(s, "storeIsDefault").as_bool());
  EXPECT_TRUE(member(s, "installed").is_null());
  EXPECT_TRUE(member(s, "installedError").is_null());
  EXPECT_TRUE(member(s, "busy").is_null());
  EXPECT_FALSE(member(s, "playing").as_bool());
  EXPECT_EQ(member(s, "launcherVersion").text(), "0.2.1");
  EXPECT_TRUE(member(s, "launcherNotice").is_null());
  EXPECT_EQ(member(s, "platform").text(), "mac-arm64");
  EXPECT_EQ(member(s, "freeBytes").text(), "123456789");
  EXPECT_EQ(member(s, "trustedKeys").text(), "1");
  EXPECT_EQ(member(s, "savedDir").text(),
            (tmp_.path() / "home/Library/Application Support/Epic/brackenhue/Saved").string());
}

TEST_F(CommandsTest, StatusSummarisesTheInstallAndHidesItWhileAJobRuns) {
  auto build = publish("b7", "abcdefghij", "stable");
  install(build, "stable");
  JsonValue s = status();
  const JsonValue& installed = member(s, "installed");
  EXPECT_EQ(keys_of(installed), (std::vector<std::string>{"buildId", "channel", "installedAt",
                                                          "files", "bytes", "repairUnfinished"}));
  EXPECT_EQ(member(installed, "buildId").text(), "b7");
  EXPECT_EQ(member(installed, "channel").text(), "stable");
  EXPECT_EQ(member(installed, "files").text(), "2");
  EXPECT_EQ(member(installed, "bytes").text(), "24");  // 10 + 14
  EXPECT_FALSE(member(installed, "repairUnfinished").as_bool());
  EXPECT_TRUE(member(s, "installedError").is_null());

  ASSERT_FALSE(state_->try_start_job(JobKind::kVerify));
  s = status();
  EXPECT_TRUE(member(s, "installed").is_null());
  EXPECT_TRUE(member(s, "installedError").is_null());
  EXPECT_EQ(member(s, "busy").text(), "verify");
}

TEST_F(CommandsTest, StatusPassesADamagedInstallRecordOnAsText) {
  put_file(install_dir_ / ".brackenhue/installed.json", "{not json");
  JsonValue s = status();
  EXPECT_TRUE(member(s, "installed").is_null());
  EXPECT_EQ(member(s, "installedError").type(), JsonValue::Type::kString);
  EXPECT_NE(member(s, "installedError").text().find("installed.json"), std::string::npos);
}

// Another program's commit stands between its two record renames (its
// journal written, the new manifest in place, installed.json still the old
// one) and holds the folder: status and the folder change say that program
// is updating the folder, at once; never that the record is damaged. Once
// it has let go, what is left is the check's to finish (below), and then
// status answers the new build.
TEST_F(CommandsTest, StatusAndFolderChangeMidCommitSayTheFolderIsBeingUpdated) {
  auto old_build = publish("b1", "0123456789", "stable", 1);
  auto new_build = publish("b2", "abcdefghij", "stable", 2);
  install(old_build, "stable");
  quarvelle::Journal journal{std::string(quarvelle::kJournalSchema),
                             "b2",
                             std::string(quarvelle::kJournalMoving),
                             {},
                             {},
                             {},
                             quarvelle::testing::installed_record(new_build, "stable", 2)};
  put_file(install_dir_ / ".brackenhue/journal.json", quarvelle::write_journal_json(journal));
  put_file(install_dir_ / ".brackenhue/manifest.json.gz", new_build.manifest_gzip);
  auto other = std::make_unique<quarvelle::UniqueFd>(
      ::open(install_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);

  const std::string busy = quarvelle::install_busy_text(install_dir_);
  EXPECT_EQ(busy,
            "another program is updating " + install_dir_.string() + ": try again in a moment");
  JsonValue s = status();
  EXPECT_TRUE(member(s, "installed").is_null());
  EXPECT_EQ(member(s, "installedError").text(), busy);
  EXPECT_EQ(call("set_install_dir", "{\"path\":\"" + (tmp_.path() / "elsewhere").string() + "\"}"),
            "fail " + busy);

  other.reset();
  EXPECT_EQ(member(status(), "installedError").text(), busy);
  auto replayed = quarvelle::recover_journal(install_dir_);
  ASSERT_TRUE(replayed.ok()) << replayed.error().text();
  s = status();
  EXPECT_TRUE(member(s, "installedError").is_null());
  EXPECT_EQ(member(member(s, "installed"), "buildId").text(), "b2");
}

// A commit that a crash cut short, with nobody holding the folder: its
// replay may move and hash a whole build, which a command on the window's
// thread never does. Status and the folder change say the folder is being
// updated and leave the journal to the check the page asks for, whether
// the records already disagree (the new manifest copied) or still agree
// (the new build's files not all moved yet).
TEST_F(CommandsTest, StatusAndFolderChangeLeaveACommitCutShortToTheCheck) {
  auto old_build = publish("b1", "0123456789", "stable", 1);
  auto new_build = publish("b2", "abcdefghij", "stable", 2);
  const std::vector<quarvelle::testing::SourceFile> new_files = {
      {"Game.app/Contents/MacOS/Game", "abcdefghij", true, {}},
      {"Data/pak0", "pak-abcdefghij", false, {}}};
  const std::string busy = quarvelle::install_busy_text(install_dir_);
  const std::string elsewhere = "{\"path\":\"" + (tmp_.path() / "elsewhere").string() + "\"}";
  for (bool records_agree : {false, true}) {
    SCOPED_TRACE(records_agree ? "the old records" : "the new manifest copied");
    fs::remove_all(install_dir_);
    install(old_build, "stable");
    quarvelle::Journal journal{std::string(quarvelle::kJournalSchema),
                               "b2",
                               std::string(quarvelle::kJournalMoving),
                               {"Game.app/Contents/MacOS/Game", "Data/pak0"},
                               {},
                               {},
                               quarvelle::testing::installed_record(new_build, "stable", 2)};
    put_file(install_dir_ / ".brackenhue/staging/manifest.json.gz", new_build.manifest_gzip);
    if (records_agree) {
      journal.state = std::string(quarvelle::kJournalDeleting);
      ASSERT_TRUE(quarvelle::testing::write_game_files(install_dir_ / ".brackenhue/staging/files",
                                                       new_files)
                      .ok());
    } else {
      ASSERT_TRUE(quarvelle::testing::write_game_files(install_dir_, new_files).ok());
      put_file(install_dir_ / ".brackenhue/manifest.json.gz", new_build.manifest_gzip);
    }
    put_file(install_dir_ / ".brackenhue/journal.json", quarvelle::write_journal_json(journal));
    const quarvelle::testing::Tree before = quarvelle::testing::snapshot(install_dir_);

    JsonValue s = status();
    EXPECT_TRUE(member(s, "installed").is_null());
    EXPECT_EQ(member(s, "installedError").text(), busy);
    EXPECT_EQ(call("set_install_dir", elsewhere), "fail " + busy);
    EXPECT_EQ(quarvelle::testing::snapshot(install_dir_), before)
        << "replayed on the window's thread";

    // The check's replay finishes it.
    auto replayed = quarvelle::recover_journal(install_dir_);
    ASSERT_TRUE(replayed.ok()) << replayed.error().text();
    EXPECT_TRUE(*replayed);
    s = status();
    EXPECT_TRUE(member(s, "installedError").is_null());
    EXPECT_EQ(member(member(s, "installed"), "buildId").text(), "b2");
  }
}

TEST_F(CommandsTest, StatusNullsWhatCannotBeFound) {
  routes_.status_hooks.executable_path = [] { return std::optional<fs::path>(); };
  routes_.status_hooks.free_space = [](const fs::path&) -> quarvelle::Result<uint64_t> {
    return quarvelle::unexpected(quarvelle::UpdateError::io(5));
  };
  make_state(state_->current_settings(), publisher_keys());
  state_->playing()->store(true);
  JsonValue s = status();
  EXPECT_TRUE(member(s, "launcherNotice").is_null());
  EXPECT_TRUE(member(s, "freeBytes").is_null());
  EXPECT_TRUE(member(s, "playing").as_bool());

  routes_.status_hooks.executable_path = [] {
    return std::optional<fs::path>("/Volumes/Brackenhue/Brackenhue.app/Contents/MacOS/x");
  };
  make_state(state_->current_settings(), publisher_keys());
  EXPECT_EQ(member(status(), "launcherNotice").type(), JsonValue::Type::kString);
}

TEST_F(CommandsTest, StoreIsShownWithoutCredentialsAndDefaultOnlyForTheBuiltInAddress) {
  const std::string def(default_store_url());
  std::string upper = def;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string store;
    bool is_default;
    std::string shown;  // empty: the address as set
  };
  for (const Case& c :
       {Case{def, true, ""}, Case{def + "/", false, ""}, Case{upper, false, ""},
        Case{"http://127.0.0.1:9/", false, ""},
        // The page shows the address: never the password in it.
        Case{"https://player:hunter2@store.example/builds", false, "https://store.example/builds"},
        Case{"http://player@127.0.0.1:9/", false, "http://127.0.0.1:9/"}}) {
    env_.set("BRACKENHUE_STORE", c.store);
    JsonValue s = status();
    EXPECT_EQ(member(s, "store").text(), c.shown.empty() ? c.store : c.shown);
    EXPECT_EQ(member(s, "storeIsDefault").as_bool(), c.is_default) << c.store;
  }
}

TEST_F(CommandsTest, StopJobSetsTheCancelFlagAndTheNextStartClearsIt) {
  EXPECT_EQ(call("stop_job"), "ok null");
  EXPECT_TRUE(state_->cancel_flag()->load());
  EXPECT_EQ(call("start_job", R"({"job":"update"})"), "ok null");
  EXPECT_FALSE(state_->cancel_flag()->load());
  EXPECT_EQ(state_->running_job(), JobKind::kUpdate);
  EXPECT_EQ(started_, std::vector<std::string>{"update"});
}

TEST_F(CommandsTest, StartJobRefusesInOrder) {
  struct Case {
    std::string job;
    bool playing;
    std::optional<JobKind> running;
    std::string answer;
  };
  const Case cases[] = {
      {"Update", true, JobKind::kVerify, "fail unknown job Update"},
      {"", false, std::nullopt, "fail unknown job "},
      {"update", true, JobKind::kVerify, "fail Close the game first"},
      {"repair", true, std::nullopt, "fail Close the game first"},
      {"uninstall", true, std::nullopt, "fail Close the game first"},
      {"verify", true, JobKind::kUpdate, "fail busy: update"},
      {"update", false, JobKind::kVerify, "fail busy: verify"},
      {"verify", true, std::nullopt, "ok null"},
      {"uninstall", false, std::nullopt, "ok null"},
  };
  for (const Case& c : cases) {
    make_state(state_->current_settings(), publisher_keys());
    state_->playing()->store(c.playing);
    if (c.running) {
      ASSERT_FALSE(state_->try_start_job(*c.running));
    }
    started_.clear();
    EXPECT_EQ(call("start_job", "{\"job\":\"" + c.job + "\"}"), c.answer) << c.job;
    if (c.answer == "ok null") {
      EXPECT_EQ(started_, std::vector<std::string>{c.job});
      EXPECT_EQ(state_->running_job(), parse_job_kind(c.job));
    } else {
      EXPECT_TRUE(started_.empty());
      EXPECT_EQ(state_->running_job(), c.running);
    }
  }
}

TEST_F(CommandsTest, StartJobWithoutAThreadLeavesNoJobRecorded) {
  fail_thread_ = true;
  EXPECT_EQ(call("start_job", R"({"job":"verify"})"),
            "fail could not start the verify job: no threads left");
  EXPECT_FALSE(state_->running_job());
  fail_thread_ = false;
  EXPECT_EQ(call("start_job", R"({"job":"verify"})"), "ok null");
}

// A job that ends at once cannot overtake the answer to its start: the page
// gets start_job's answer first, then the job's events.
TEST_F(CommandsTest, StartJobIsAnsweredBeforeTheJobSendsAnything) {
  // The job runs to its end before start_job returns, so the order cannot
  // depend on which thread is quicker.
  routes_.start_job_thread = [](std::shared_ptr<AppState> state, JobKind job,
                                std::shared_ptr<EventSender> events,
                                std::function<void()> accepted) -> CommandResult {
    std::thread([&] {
      if (accepted) accepted();
      run_job(*state, job, *events);
    }).join();
    return {};
  };
  make_state(state_->current_settings(), publisher_keys());
  // Answers and events in one list, in the order they were given.
  CommandReply reply([events = events_](bool ok, std::string text) {
    events->emit(ok ? "answer" : "refusal", std::move(text));
  });
  ASSERT_TRUE(dispatcher_->dispatch_command("start_job", R"({"job":"repair"})", reply));
  EXPECT_EQ(events_->events(),
            (std::vector<std::string>{"answer null",
                                      R"(job-done {"job":"repair","ok":false,"cancelled":false,)"
                                      R"("message":"nothing is installed","bad":[]})"}));
}

// Once the window has closed, a running job is asked to stop and waited
// for, up to a limit.
TEST_F(CommandsTest, ShutDownAsksTheRunningJobToStopAndWaitsForIt) {
  std::vector<std::thread> threads;
  std::atomic<bool> stubborn{false};  // a job that goes on (as an uninstall does)
  routes_.start_job_thread = [&](std::shared_ptr<AppState> state, JobKind,
                                 std::shared_ptr<EventSender> events,
                                 std::function<void()> accepted) -> CommandResult {
    threads.emplace_back([state, events, accepted, &stubborn] {
      accepted();
      while (stubborn || !state->cancel_flag()->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      state->clear_running_job();
      events->emit("job-done", "{}");
    });
    return {};
  };
  make_state(state_->current_settings(), publisher_keys());

  EXPECT_TRUE(dispatcher_->shut_down(std::chrono::milliseconds(0)));
  EXPECT_FALSE(state_->cancel_flag()->load()) << "no job: nothing to stop";

  EXPECT_EQ(call("start_job", R"({"job":"update"})"), "ok null");
  EXPECT_TRUE(dispatcher_->shut_down(std::chrono::seconds(60)));
  EXPECT_TRUE(state_->cancel_flag()->load());
  EXPECT_FALSE(state_->running_job());

  stubborn = true;
  EXPECT_EQ(call("start_job", R"({"job":"uninstall"})"), "ok null");
  EXPECT_FALSE(dispatcher_->shut_down(std::chrono::milliseconds(50)));
  EXPECT_EQ(state_->running_job(), JobKind::kUninstall);
  stubborn = false;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(state_->running_job());
}

TEST_F(CommandsTest, SetInstallDirRefusesInOrderAndKeepsThePathAsGiven) {
  const std::string current = install_dir_.string();
  const std::string other = (tmp_.path() / "elsewhere").string();
  auto build = publish("b1", "0123456789", "stable");
  struct Case {
    std::string what;  // the current folder's state: "none", "installed", "damaged"
    bool job;
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"none", true, other, "fail Wait for the current task to finish"},
      {"none", true, "", "fail Wait for the current task to finish"},
      {"none", false, "", "fail Pick a full folder path"},
      {"none", false, "games/x", "fail Pick a full folder path"},
      {"none", false, "~/Games", "fail Pick a full folder path"},
      {"installed", false, other, "fail " + std::string(kInstalledHereText)},
      {"damaged", false, other, "fail " + std::string(kDamagedRecordText)},
      {"installed", false, current + "/", "ok null"},
      {"installed", false, current + "//./", "ok null"},
      {"none", false, other, "ok null"},
  };
  for (const Case& c : cases) {
    fs::remove_all(install_dir_);
    if (c.what == "installed") install(build, "stable");
    if (c.what == "damaged") put_file(install_dir_ / ".brackenhue/installed.json", "[1]");
    fs::remove(settings_path_);
    Settings settings;
    settings.install_dir = current;
    settings.channel = "stable";
    make_state(settings, publisher_keys());
    if (c.job) {
      ASSERT_FALSE(state_->try_start_job(JobKind::kUpdate));
    }
    EXPECT_EQ(call("set_install_dir", "{\"path\":\"" + c.path + "\"}"), c.answer) << c.path;
    if (c.answer == "ok null") {
      EXPECT_EQ(state_->current_settings().install_dir, c.path);
      EXPECT_NE(file_text(settings_path_).find("\"installDir\": \"" + c.path + "\""),
                std::string::npos);
    } else {
      EXPECT_EQ(state_->current_settings().install_dir, current);
      EXPECT_FALSE(fs::exists(settings_path_));
    }
  }
}

TEST(SameFolderText, ComparesComponentsAsWritten) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c :
       {Case{"/a/b", "/a/b/", true}, Case{"/a//b", "/a/b", true}, Case{"/a/./b/.", "/a/b", true},
        Case{"/a/b/..", "/a", false}, Case{"/a/B", "/a/b", false}, Case{"a/b", "/a/b", false},
        Case{"/", "//", true}, Case{"", "", true}}) {
    EXPECT_EQ(same_folder_text(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST_F(CommandsTest, SetChannelChecksTheNameThenTheJob) {
  EXPECT_EQ(call("set_channel", R"({"channel":"Beta"})"), "fail unknown channel Beta");
  ASSERT_FALSE(state_->try_start_job(JobKind::kRepair));
  EXPECT_EQ(call("set_channel", R"({"channel":"nightly"})"), "fail unknown channel nightly");
  EXPECT_EQ(call("set_channel", R"({"channel":"beta"})"),
            "fail Wait for the current task to finish");
  EXPECT_FALSE(fs::exists(settings_path_));
  state_->clear_running_job();
  // The same channel still marks it as chosen.
  EXPECT_EQ(call("set_channel", R"({"channel":"stable"})"), "ok null");
  EXPECT_TRUE(state_->current_settings().channel_chosen);
  EXPECT_EQ(call("set_channel", R"({"channel":"beta"})"), "ok null");
  Settings saved = load_settings(settings_path_);
  EXPECT_EQ(saved.channel, "beta");
  EXPECT_TRUE(saved.channel_chosen);
}

TEST_F(CommandsTest, ArgumentsAreReadStrictly) {
  EXPECT_EQ(call("start_job", "{}").rfind("fail invalid args: missing field `job`", 0), 0u);
  EXPECT_EQ(call("set_channel", R"({"channel":1})").rfind("fail invalid args: invalid type", 0),
            0u);
  EXPECT_EQ(call("set_install_dir", "[]").rfind("fail invalid args", 0), 0u);
  EXPECT_EQ(call("set_display", R"({"choice":{}})").rfind("fail invalid args", 0), 0u);
  EXPECT_TRUE(started_.empty());
  // Extra keys are ignored.
  EXPECT_EQ(call("start_job", R"({"job":"verify","force":true})"), "ok null");
}

TEST_F(CommandsTest, UnknownNamesAreGivenBackAndUnbuiltCommandsSaySo) {
  Answer answer;
  CommandReply reply = answer.reply();
  EXPECT_FALSE(dispatcher_->dispatch_command("Status", "{}", reply));
  EXPECT_FALSE(answer.answered());
  reply.ok("null");  // still ours to answer
  Answer unknown;
  dispatcher_->handle("format_disk", "{}", unknown.reply());
  EXPECT_EQ(unknown.get(), "fail unknown command format_disk");

  for (const char* name :
       {"launch_game", "display_status", "launcher_update_check", "launcher_update_install"}) {
    EXPECT_EQ(call(name), std::string("fail ") + name + " is not available in this build yet");
  }
  EXPECT_EQ(
      call("set_display",
           R"({"choice":{"screenId":"1","screenIndex":0,"mode":"windowed","size":[800,600]}})"),
      "fail set_display is not available in this build yet");
}

TEST_F(CommandsTest, RoutesReachTheirCommands) {
  routes_.launch_game = [](AppState&, const std::shared_ptr<EventSender>& events,
                           CommandReply reply) {
    events->emit("game", R"({"playing":true})");
    reply.ok("null");
  };
  int display_calls = 0;
  routes_.display_status = [&display_calls](AppState&) -> JsonAnswer {
    // The second call ends abnormally.
    if (display_calls++ > 0) throw std::runtime_error("boom");
    return std::string(R"({"screens":[]})");
  };
  routes_.set_display = [](AppState&, const Choice& choice) -> JsonAnswer {
    return quarvelle::unexpected("screen " + choice.screen_id + " is gone");
  };
  routes_.launcher_update_check = [](AppState&) -> JsonAnswer { return std::string("null"); };
  routes_.launcher_update_install = [](AppState&) -> JsonAnswer {
    return quarvelle::unexpected(std::string("offline"));
  };
  make_state(state_->current_settings(), publisher_keys());
  EXPECT_EQ(call("launch_game"), "ok null");
  EXPECT_EQ(events_->events(), std::vector<std::string>{R"(game {"playing":true})"});
  EXPECT_EQ(call("display_status"), R"(ok {"screens":[]})");
  EXPECT_EQ(call("display_status"), "fail display_status failed: boom");
  EXPECT_EQ(
      call("set_display",
           R"({"choice":{"screenId":"7","screenIndex":0,"mode":"windowed","size":[800,600]}})"),
      "fail screen 7 is gone");
  EXPECT_EQ(call("launcher_update_check"), "ok null");
  EXPECT_EQ(call("launcher_update_install"), "fail offline");
}

// A store and a launcher-update feed that accept connections and do not
// answer (each request waits at a gate): the page has asked for checks at
// start-up, after channel changes and after a job, and for a launcher
// update check and install. None of them may keep the display commands
// from answering.
TEST_F(CommandsTest, DisplayCommandsAnswerWhileChecksAndLauncherUpdatesHang) {
  HttpTestServer store;
  HttpTestServer feed;
  const std::string feed_path = "/launcher/latest.json";
  std::shared_ptr<Gate> store_gate =
      store.hold_next("/" + quarvelle::channel_pointer_key("stable"));
  std::shared_ptr<Gate> feed_gate = feed.hold_next(feed_path);
  feed.hold_next(feed_path, feed_gate);
  testing::MinisignKey signer;
  env_.set("BRACKENHUE_STORE", store.url());
  RouteSystem system;
  system.screens = [] {
    ScreenRecord screen;
    screen.id = "1";
    screen.name = "Studio";
    screen.pixel_size = {1920, 1080};
    screen.visible_size = {1920, 1040};
    screen.modes = {{1920, 1080}, {1280, 720}};
    screen.primary = true;
    return std::vector<ScreenRecord>{screen};
  };
  system.launcher_update.endpoints = {feed.url() + feed_path};
  system.launcher_update.pubkey = signer.pubkey();
  system.launcher_update.executable_path = [] { return std::optional<fs::path>(); };
  CommandRoutes real = launcher_command_routes(std::move(system));
  real.status_hooks = routes_.status_hooks;
  routes_ = real;
  Settings settings = state_->current_settings();
  settings.channel_chosen = true;  // one store request per check: no move to beta
  make_state(settings, publisher_keys());

  // More checks than the pool has threads.
  std::vector<std::unique_ptr<Answer>> checks;
  for (size_t i = 0; i < kBlockingWorkers + 2; ++i) {
    checks.push_back(std::make_unique<Answer>());
    CommandReply reply = checks.back()->reply();
    ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", reply));
  }
  Answer update_checks[2];
  Answer update_install;
  for (Answer& a : update_checks) {
    CommandReply reply = a.reply();
    ASSERT_TRUE(dispatcher_->dispatch_command("launcher_update_check", "{}", reply));
  }
  CommandReply install_reply = update_install.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("launcher_update_install", "{}", install_reply));

  // Held at a known point: a check waits on the store, and the launcher
  // update check and install on the feed.
  EXPECT_TRUE(store_gate->wait_for_arrivals(1, kHangGuard));
  EXPECT_TRUE(feed_gate->wait_for_arrivals(2, kHangGuard));

  Answer display;
  CommandReply display_reply = display.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("display_status", "{}", display_reply));
  Answer chosen;
  CommandReply chosen_reply = chosen.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command(
      "set_display",
      R"({"choice":{"screenId":"1","screenIndex":0,"mode":"windowed","size":[1280,720]}})",
      chosen_reply));
  EXPECT_TRUE(display.answered_within(kHangGuard)) << "display_status waits behind the network";
  EXPECT_TRUE(chosen.answered_within(kHangGuard)) << "set_display waits behind the network";

  // Everything else is still waiting, and the checks other than the first
  // never reached the store.
  for (auto& check : checks) EXPECT_FALSE(check->answered());
  EXPECT_FALSE(update_checks[0].answered());
  EXPECT_FALSE(update_checks[1].answered());
  EXPECT_FALSE(update_install.answered());
  EXPECT_EQ(store.total_count(), 1u);

  // Once the servers answer, every caller gets its answer; the checks
  // share the one the store gave, as nothing they depend on changed.
  store_gate->open();
  feed_gate->open();
  const std::string not_found =
      "fail " + quarvelle::UpdateError::not_found(quarvelle::channel_pointer_key("stable")).text();
  for (auto& check : checks) EXPECT_EQ(check->get(), not_found);
  EXPECT_EQ(store.total_count(), 1u);
  const std::string no_feed = "fail " + std::string(kNoValidReleaseText);
  EXPECT_EQ(update_checks[0].get(), no_feed);
  EXPECT_EQ(update_checks[1].get(), no_feed);
  EXPECT_EQ(update_install.get(), no_feed);
  EXPECT_EQ(feed.total_count(), 2u);
  EXPECT_EQ(call("start_job", R"({"job":"update"})"), "ok null");
  EXPECT_NE(display.get().find(R"("name":"Studio")"), std::string::npos) << display.get();
  EXPECT_EQ(chosen.get().rfind("ok ", 0), 0u) << chosen.get();
}

// The update check against a signed store on 127.0.0.1.
class CheckUpdateTest : public CommandsTest {
 protected:
  CheckUpdateTest() {
    server_.serve_directory(publisher_.root());
    env_.set("BRACKENHUE_STORE", server_.url());
  }

  JsonValue summary() {
    std::string answer = call("check_update");
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    auto parsed = quarvelle::parse_json(answer.substr(3));
    return parsed.ok() ? *parsed : JsonValue();
  }

  void set_settings(const std::string& channel, bool chosen) {
    Settings settings = state_->current_settings();
    settings.channel = channel;
    settings.channel_chosen = chosen;
    make_state(settings, publisher_keys());
  }

  std::string not_found(const std::string& channel) {
    return "fail " +
           quarvelle::UpdateError::not_found(quarvelle::channel_pointer_key(channel)).text();
  }

  // The next request for the pointer of `channel` is answered only once
  // `gate_` opens; answers its path.
  std::string pointer_held(const std::string& channel) {
    const std::string path = "/" + quarvelle::channel_pointer_key(channel);
    server_.hold_next(path, gate_);
    return path;
  }

  HttpTestServer server_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(CheckUpdateTest, SummarisesTheOfferedBuild) {
  publish("s1", "0123456789", "stable", 4);
  JsonValue s = summary();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "buildId", "seq", "publishedAt", "notes", "upToDate", "installedBuild",
                            "totalBytes", "downloadBytes", "downloadChunks", "stageBytes",
                            "stageFiles", "reuseBytes", "needBytes", "channelFallback"}));
  EXPECT_EQ(member(s, "buildId").text(), "s1");
  EXPECT_EQ(member(s, "seq").text(), "4");
  EXPECT_EQ(member(s, "publishedAt").text(), "2024-05-02T12:00:00Z");
  EXPECT_EQ(member(s, "notes").text(), "notes of s1");
  EXPECT_FALSE(member(s, "upToDate").as_bool());
  EXPECT_TRUE(member(s, "installedBuild").is_null());
  EXPECT_EQ(member(s, "totalBytes").text(), "24");
  EXPECT_EQ(member(s, "stageBytes").text(), "24");
  EXPECT_EQ(member(s, "stageFiles").text(), "2");
  EXPECT_NE(member(s, "downloadChunks").text(), "0");
  EXPECT_EQ(member(s, "reuseBytes").text(), "0");
  EXPECT_NE(member(s, "needBytes").text(), "0");
  EXPECT_FALSE(member(s, "channelFallback").as_bool());
  // The store saw the launcher's user agent.
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("User-Agent"), "brackenhue-launcher/0.2.1 (mac-arm64)");
}

TEST_F(CheckUpdateTest, ACurrentInstallIsUpToDateWithNothingToDo) {
  auto build = publish("s1", "0123456789", "stable");
  install(build, "stable");
  ASSERT_TRUE(quarvelle::testing::write_game_files(
                  install_dir_, {{"Game.app/Contents/MacOS/Game", "0123456789", true, {}},
                                 {"Data/pak0", "pak-0123456789", false, {}}})
                  .ok());
  JsonValue s = summary();
  EXPECT_TRUE(member(s, "upToDate").as_bool());
  EXPECT_EQ(member(s, "installedBuild").text(), "s1");
  EXPECT_EQ(member(s, "totalBytes").text(), "24");
  for (const char* key :
       {"downloadBytes", "downloadChunks", "stageBytes", "stageFiles", "reuseBytes", "needBytes"}) {
    EXPECT_EQ(member(s, key).text(), "0") << key;
  }
}

TEST_F(CheckUpdateTest, MovesAnUnchosenStableChannelToBetaOnce) {
  publish("beta1", "bbbbbbbbbb", "beta");
  JsonValue s = summary();
  EXPECT_EQ(member(s, "buildId").text(), "beta1");
  EXPECT_TRUE(member(s, "channelFallback").as_bool());
  Settings saved = load_settings(settings_path_);
  EXPECT_EQ(saved.channel, "beta");
  EXPECT_FALSE(saved.channel_chosen);
  EXPECT_EQ(state_->current_settings().channel, "beta");

  s = summary();
  EXPECT_EQ(member(s, "buildId").text(), "beta1");
  EXPECT_FALSE(member(s, "channelFallback").as_bool());
}

TEST_F(CheckUpdateTest, OtherwiseTheFirstErrorIsTheAnswerAndNothingMoves) {
  struct Case {
    std::string name;
    std::string channel;
    bool chosen;
    bool beta_published;
    bool stable_manifest_missing;
    std::string answer;
  };
  const std::string stable_missing = not_found("stable");
  const std::string beta_missing = not_found("beta");
  const Case cases[] = {
      {"chosen stable", "stable", true, true, false, stable_missing},
      {"no channel at all", "stable", false, false, false, beta_missing},
      {"beta missing", "beta", false, false, false, beta_missing},
      {"stable manifest missing", "stable", false, true, true, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(publisher_.root());
    fs::remove(settings_path_);
    if (c.beta_published) publish("beta1", "bbbbbbbbbb", "beta");
    std::string expected = c.answer;
    if (c.stable_manifest_missing) {
      auto build = publish("s1", "ssssssssss", "stable");
      ASSERT_TRUE(publisher_.remove_object(build.manifest_key).ok());
      expected = "fail " + quarvelle::UpdateError::not_found(build.manifest_key).text();
    }
    set_settings(c.channel, c.chosen);
    EXPECT_EQ(call("check_update"), expected) << c.name;
    EXPECT_EQ(state_->current_settings().channel, c.channel) << c.name;
    EXPECT_FALSE(fs::exists(settings_path_)) << c.name;
  }
}

TEST_F(CheckUpdateTest, RefusesWhileAJobRunsAndWithoutTrustedKeys) {
  publish("s1", "0123456789", "stable");
  ASSERT_FALSE(state_->try_start_job(JobKind::kVerify));
  EXPECT_EQ(call("check_update"), "fail busy: verify");
  state_->clear_running_job();

  env_.set("BRACKENHUE_STORE", "http://127.0.0.1:1");
  make_state(state_->current_settings(), quarvelle::TrustedKeys{});
  EXPECT_EQ(call("check_update"), "fail " + std::string(kNoTrustedKeyText));
  EXPECT_EQ(server_.total_count(), 0u);
}

TEST_F(CheckUpdateTest, AStoreThatCannotBeOpenedAnswersItsError) {
  env_.set("BRACKENHUE_STORE", "ftp://example.invalid/store");
  std::string answer = call("check_update");
  EXPECT_EQ(answer.rfind("fail ", 0), 0u);
  EXPECT_EQ(server_.total_count(), 0u);
}

// A check that waits on a store that does not answer keeps no job from
// starting: the job runs beside it to its end. A check asked for after the
// job began does not share the answer of the one that began before it,
// which read the install folder as it was.
TEST_F(CheckUpdateTest, AJobRunsBesideACheckThatWaitsOnTheStore) {
  routes_.start_job_thread = start_job_thread;  // the real job thread
  make_state(state_->current_settings(), publisher_keys());
  auto build = publish("s1", "0123456789", "stable");
  server_.hold_next("/" + build.manifest_key, gate_);

  Answer before;
  CommandReply before_reply = before.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", before_reply));
  ASSERT_TRUE(gate_->wait_for_arrivals(1));  // it has read the empty folder
  EXPECT_EQ(call("start_job", R"({"job":"update"})"), "ok null");
  EXPECT_EQ(events_->wait_for("job-done"),
            job_done_json(JobDone{"update", true, false, "Installed build s1", {}}));
  EXPECT_FALSE(before.answered());

  Answer after;
  CommandReply after_reply = after.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", after_reply));
  gate_->open();
  auto stale = quarvelle::parse_json(before.get().substr(3));
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(member(*stale, "installedBuild").is_null());
  auto fresh = quarvelle::parse_json(after.get().substr(3));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(member(*fresh, "installedBuild").text(), "s1");
  EXPECT_TRUE(member(*fresh, "upToDate").as_bool());
}

// A check and a job started beside it may both find an interrupted commit;
// the install folder's lock lets one replay it at a time. The check's
// replay is held at its first change of the drive: the job, accepted
// meanwhile, waits for the folder and changes nothing until the replay
// has ended, then finds the commit finished and runs.
TEST_F(CheckUpdateTest, AJobWaitsForTheJournalReplayOfACheck) {
  auto build = publish("s1", "0123456789", "stable");
  install(build, "stable");
  put_file(install_dir_ / "old.txt", "old");
  quarvelle::Journal journal;
  journal.schema = std::string(quarvelle::kJournalSchema);
  journal.build_id = "s1";
  journal.state = std::string(quarvelle::kJournalDeleting);
  journal.deletes = {"old.txt"};
  journal.installed = quarvelle::testing::installed_record(build, "stable", 1);
  const fs::path journal_file = install_dir_ / ".brackenhue/journal.json";
  put_file(journal_file, quarvelle::write_journal_json(journal));

  // The job waits for the folder as a real one does, polling; its first
  // look that finds the folder held arrives at `job_waits`.
  auto job_waits = std::make_shared<Gate>();
  std::vector<std::thread> jobs;
  routes_.start_job_thread = [&jobs, job_waits](std::shared_ptr<AppState> state, JobKind job,
                                                std::shared_ptr<EventSender> events,
                                                std::function<void()> accepted) -> CommandResult {
    jobs.emplace_back([state, job, events, accepted, job_waits] {
      JobHooks hooks;
      hooks.apply.lock_wait.limit = kHangGuard;  // a guard only
      hooks.apply.lock_wait.sleep = [job_waits](std::chrono::milliseconds pause) {
        job_waits->arrive();
        std::this_thread::sleep_for(pause);
      };
      accepted();
      run_job(*state, job, *events, hooks);
    });
    return {};
  };
  make_state(state_->current_settings(), publisher_keys());

  auto replay = std::make_shared<Gate>();
  std::atomic<bool> first{true};
  std::atomic<int> changes_while_held{0};
  quarvelle::testing::before_each_change([&] {
    if (first.exchange(false)) {
      replay->pass(kHangGuard);
    } else if (!replay->is_open()) {
      ++changes_while_held;
    }
  });
  quarvelle::testing::arm_crash_after(INT64_MAX);

  Answer check;
  CommandReply reply = check.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", reply));
  EXPECT_TRUE(replay->wait_for_arrivals(1, kHangGuard));
  EXPECT_EQ(call("start_job", R"({"job":"update"})"), "ok null");
  EXPECT_TRUE(job_waits->wait_for_arrivals(1, kHangGuard));
  EXPECT_TRUE(fs::exists(journal_file));
  EXPECT_TRUE(fs::exists(install_dir_ / "old.txt"));
  replay->open();

  EXPECT_EQ(events_->wait_for("job-done"),
            job_done_json(JobDone{"update", true, false, "Installed build s1", {}}));
  EXPECT_EQ(check.get().rfind("ok ", 0), 0u);
  for (std::thread& t : jobs) t.join();
  quarvelle::testing::disarm();
  quarvelle::testing::before_each_change({});
  EXPECT_EQ(changes_while_held, 0);
  EXPECT_FALSE(fs::exists(journal_file));
  EXPECT_FALSE(fs::exists(install_dir_ / "old.txt"));
}

// Two checks never run together (each may replay the install folder's
// journal). A check asked for while another runs shares its answer when
// the settings it depends on are the same; otherwise it runs once the
// first has ended.
TEST_F(CheckUpdateTest, OverlappingChecksRunOneAfterTheOther) {
  publish("s1", "0123456789", "stable");
  publish("b1", "bbbbbbbbbb", "beta");
  struct Case {
    std::string name;
    std::optional<std::string> channel_meanwhile;
  };
  for (const Case& c : {Case{"same settings", std::nullopt}, Case{"channel changed", "beta"}}) {
    set_settings("stable", true);
    gate_ = std::make_shared<Gate>();
    const std::string pointer = pointer_held("stable");
    const size_t before = server_.requests().size();

    Answer first;
    CommandReply first_reply = first.reply();
    ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", first_reply));
    ASSERT_TRUE(gate_->wait_for_arrivals(1));
    if (c.channel_meanwhile) {
      EXPECT_EQ(call("set_channel", R"({"channel":")" + *c.channel_meanwhile + R"("})"), "ok null");
    }
    Answer second;
    CommandReply second_reply = second.reply();
    ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", second_reply));
    gate_->open();

    const std::string answer = first.get();
    const std::string second_answer = second.get();
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << c.name << ": " << answer;
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path);
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
    if (!c.channel_meanwhile) {
      EXPECT_EQ(second_answer, answer);
      // The store saw one check: the pointer, then the manifest.
      ASSERT_EQ(paths.size(), 2u) << c.name;
      EXPECT_EQ(paths[0], pointer);
      continue;
    }
    EXPECT_NE(second_answer.find(R"("buildId":"b1")"), std::string::npos) << second_answer;
    // The second check asked the store only after the first had its answers.
    ASSERT_EQ(paths.size(), 4u) << c.name;
    EXPECT_EQ(paths[0], pointer);
    EXPECT_NE(paths[1], pointer);
    EXPECT_EQ(paths[2], "/" + quarvelle::channel_pointer_key("beta"));
    EXPECT_NE(paths[3], paths[2]);
  }
}

// The move to beta happens only if the player has not picked a channel
// while the check was on its way: here stable is picked meanwhile.
TEST_F(CheckUpdateTest, AChannelPickedDuringTheCheckIsKept) {
  publish("beta1", "bbbbbbbbbb", "beta");
  pointer_held("beta");

  Answer check;
  CommandReply reply = check.reply();
  ASSERT_TRUE(dispatcher_->dispatch_command("check_update", "{}", reply));
  ASSERT_TRUE(gate_->wait_for_arrivals(1));
  EXPECT_EQ(call("set_channel", R"({"channel":"stable"})"), "ok null");
  gate_->open();

  // The answer is for the channel picked, which has no build yet.
  EXPECT_EQ(check.get(), not_found("stable"));
  Settings saved = load_settings(settings_path_);
  EXPECT_EQ(saved.channel, "stable");
  EXPECT_TRUE(saved.channel_chosen);
  EXPECT_EQ(state_->current_settings(), saved);
}

// The setup step with real settings files.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() { env_.set("HOME", (tmp_.path() / "home").string()); }

  SetupHooks hooks(bool game_running) {
    SetupHooks h;
    h.trusted_keys = [] { return quarvelle::TrustedKeys{}; };
    h.is_game_running = [this, game_running](const fs::path& dir) {
      asked_.push_back(dir.string());
      return game_running;
    };
    h.start_game_watch = [this](AppState& state, const std::shared_ptr<EventSender>&,
                                const fs::path& dir) -> quarvelle::Expected<void, std::string> {
      watched_.push_back(dir.string());
      state.playing()->store(true);
      return {};
    };
    return h;
  }

  fs::path config() { return tmp_.path() / "home/Library/Application Support/com.example.app"; }

  ScopedEnv env_;
  TempDir tmp_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::vector<std::string> asked_;
  std::vector<std::string> watched_;
};

TEST_F(SetupTest, FirstStartUsesTheDefaultsAndCreatesNothing) {
  auto state = setup_app("com.example.app", "0.2.1", events_, hooks(false));
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)->current_settings(), default_settings());
  EXPECT_EQ((*state)->settings_path(), config() / "settings.json");
  EXPECT_EQ((*state)->launcher_version(), "0.2.1");
  EXPECT_FALSE((*state)->running_job());
  EXPECT_FALSE((*state)->playing()->load());
  EXPECT_FALSE((*state)->cancel_flag()->load());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(watched_.empty());
}

TEST_F(SetupTest, AnInvalidSettingsFileGivesTheDefaultsAndStaysUntouched) {
  put_file(config() / "settings.json", "{\"installDir\": ");
  auto state = setup_app("com.example.app", "0.2.1", events_, hooks(false));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)->current_settings(), default_settings());
  EXPECT_EQ(file_text(config() / "settings.json"), "{\"installDir\": ");
}

TEST_F(SetupTest, AGameAlreadyRunningIsWatched) {
  put_file(config() / "settings.json", R"({"installDir":"/games/bh","channel":"beta"})");
  auto state = setup_app("com.example.app", "0.2.1", events_, hooks(true));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)->current_settings().channel, "beta");
  EXPECT_EQ(asked_, std::vector<std::string>{"/games/bh"});
  EXPECT_EQ(watched_, std::vector<std::string>{"/games/bh"});
  EXPECT_TRUE((*state)->playing()->load());
}

TEST_F(SetupTest, AMissingInstallFolderStartsNoWatch) {
  put_file(config() / "settings.json", R"({"installDir":"/no/such/folder","channel":"stable"})");
  SetupHooks h = hooks(false);
  h.is_game_running = SetupHooks::real().is_game_running;
  auto state = setup_app("com.example.app", "0.2.1", events_, h);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(watched_.empty());
  EXPECT_FALSE((*state)->playing()->load());
}

TEST_F(SetupTest, AConfigFolderThatCannotBeNamedIsASetupError) {
  auto state = setup_app("../escape", "0.2.1", events_, hooks(false));
  EXPECT_FALSE(state.ok());
}

}  // namespace
}  // namespace launcher
