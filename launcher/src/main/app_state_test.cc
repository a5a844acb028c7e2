/*
 * Tests the shared launcher state against a real settings file in a temporary folder. The settings
 * tests compare memory with the file after successful, failed, declined and concurrent saves. The
 * job tests follow the running job and its count through starts, refusals and clears, including
 * starts that race. Each test gets a fresh state that begins with the same plain settings and no
 * file on disk.
 */
#include "launcher/src/main/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/src/main/testing/scoped_env.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;
using testing::ScopedEnv;

// Leaves the other fields at their defaults, so comparing whole records also catches a change to a
// field that a test did not mean to touch.
Settings plain(std::string dir, std::string channel) {
  Settings s;
  s.install_dir = std::move(dir);
  s.channel = std::move(channel);
  return s;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. The empty fallback keeps a failed parse from being dereferenced.
quarvelle::TrustedKeys built_in_keys() {
  auto keys = quarvelle::parse_trusted_keys(quarvelle::embedded_trusted_keys());
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? *keys : quarvelle::TrustedKeys{};
}

class AppStateTest : public ::testing::Test {
 protected:
  // This body runs after state_ has been built. That is early enough, because the store address is
  // worked out on each call and not at construction.
  AppStateTest() {
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.unset("BRACKENHUE_STORE");
  }

  fs::path config() const { return tmp_.path() / "config" / "com.brackenhue.launcher"; }
  fs::path path() const { return settings_path_in(config()); }

  // Has to stay declared before state_, whose initialiser calls path() and so reads tmp_; members
  // are built in order of declaration.
  TempDir tmp_;
  ScopedEnv env_;
  AppState state_{path(), "0.2.1", plain("/g", "stable"), built_in_keys()};
};

TEST_F(AppStateTest, StartsIdleWithWhatItWasGiven) {
  EXPECT_EQ(state_.settings_path(), config() / "settings.json");
  EXPECT_EQ(state_.launcher_version(), "0.2.1");
  EXPECT_EQ(state_.trusted_keys().size(), built_in_keys().size());
  EXPECT_FALSE(state_.cancel_flag()->load());
  EXPECT_FALSE(state_.playing()->load());
  EXPECT_EQ(state_.running_job(), std::nullopt);
  EXPECT_EQ(state_.current_settings(), plain("/g", "stable"));
  EXPECT_FALSE(fs::exists(config()));  // nothing written until a save
}

// The copied handle and the state point at one atomic, so a store through either is seen through
// the other.
TEST_F(AppStateTest, FlagsAreSharedHandles) {
  std::shared_ptr<std::atomic<bool>> playing = state_.playing();
  playing->store(true);
  EXPECT_TRUE(state_.playing()->load());
  state_.cancel_flag()->store(true);
  EXPECT_TRUE(quarvelle::is_cancelled(*state_.cancel_flag()));
}

TEST_F(AppStateTest, SaveWritesTheFileThenTheMemory) {
  Settings next = plain("/games", "beta");
  next.channel_chosen = true;
  next.display = Choice{"3", 1, WindowMode::kWindowed, {1280, 720}};
  auto saved = state_.save_settings(next);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(state_.current_settings(), next);
  // The raw text is compared as well as the reloaded record, so a mistake shared by writing and
  // reading cannot cancel itself out unnoticed.
  EXPECT_EQ(file_text(path()), settings_json(next));
  EXPECT_EQ(load_settings(path()), next);
}

TEST_F(AppStateTest, FailedSaveChangesNeitherFileNorMemory) {
  ASSERT_TRUE(state_.save_settings(plain("/old", "stable")).ok());
  const std::string before = file_text(path());

  // The rename cannot replace what stands there: settings.json is now a
  // folder holding something.
  fs::remove(path());
  fs::create_directories(path() / "inside");
  auto renamed = state_.save_settings(plain("/new", "beta"));
  ASSERT_FALSE(renamed.ok());
  // The text carries the system's own error number, so this expectation and the one below hold for
  // Linux numbering: 21 for a folder in the way, 20 for a path that runs through a file.
  EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(state_.current_settings(), plain("/old", "stable"));

  // The folder cannot be made: a file stands where it should be.
  fs::remove_all(tmp_.path() / "config");
  // The old text goes into the blocking file, so the last check can show that the failed save did
  // not overwrite it.
  put_file(tmp_.path() / "config", before);
  auto blocked = state_.update_settings([](Settings& s) {
    s.channel = "beta";
    return true;
  });
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_EQ(state_.current_settings(), plain("/old", "stable"));
  EXPECT_EQ(file_text(tmp_.path() / "config"), before);
}

TEST_F(AppStateTest, UpdateSavesOnlyWhenAsked) {
  auto untouched = state_.update_settings([](Settings& s) {
    s.channel = "beta";  // dropped: the change answers false
    return false;
  });
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(*untouched);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(state_.current_settings(), plain("/g", "stable"));

  // The condition is tested on the same copy that gets saved, so no other save can make it stale
  // in between.
  auto moved = state_.update_settings([](Settings& s) {
    if (s.channel_chosen || s.channel != "stable") return false;
    s.channel = "beta";
    return true;
  });
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(state_.current_settings(), plain("/g", "beta"));
  EXPECT_EQ(load_settings(path()), plain("/g", "beta"));
}

TEST_F(AppStateTest, ConcurrentUpdatesLoseNoChange) {
  // Each writer bumps its own counter field; readers copy all the while.
  constexpr int kWriters = 4;
  // Each writer raises its digit 25 times, which ends at 5 after two wraps past 9. A single lost
  // update would leave a lower digit.
  constexpr int kRounds = 25;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = state_.update_settings([&](Settings& s) {
          // install_dir holds one digit per writer: "0000" -> "1000" ...
          if (s.install_dir.size() != kWriters) s.install_dir.assign(kWriters, '0');
          s.install_dir[w] = static_cast<char>('0' + (s.install_dir[w] - '0' + 1) % 10);
          s.store = std::to_string(w);
          return true;
        });
        if (!r.ok()) failed = true;
      }
    });
  }
  // No writer touches the channel, so any other value would mean that a reader saw a damaged
  // record.
  std::thread reader([&] {
    while (!done) {
      Settings s = state_.current_settings();
      if (s.channel != "stable") failed = true;
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers have been joined, so the reader keeps copying for as long as they
  // save.
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  // 25 bumps of each digit, modulo 10.
  EXPECT_EQ(state_.current_settings().install_dir, "5555");
  EXPECT_EQ(load_settings(path()), state_.current_settings());
}

// The order of precedence is the environment variable, then the saved setting, then the default.
// The last step changes only the environment, which shows that it is read afresh on each call.
TEST_F(AppStateTest, StoreUrlReadsTheCurrentSettings) {
  EXPECT_EQ(state_.store_url(), default_store_url());
  Settings with_store = plain("/g", "stable");
  with_store.store = "file:///srv/store";
  ASSERT_TRUE(state_.save_settings(with_store).ok());
  EXPECT_EQ(state_.store_url(), "file:///srv/store");
  env_.set("BRACKENHUE_STORE", "http://127.0.0.1:9/");
  EXPECT_EQ(state_.store_url(), "http://127.0.0.1:9/");
}

TEST_F(AppStateTest, OneJobAtATime) {
  EXPECT_EQ(state_.try_start_job(JobKind::kVerify), std::nullopt);
  EXPECT_EQ(state_.running_job(), JobKind::kVerify);
  EXPECT_EQ(state_.try_start_job(JobKind::kUpdate), JobKind::kVerify);
  EXPECT_EQ(state_.running_job(), JobKind::kVerify);  // refusal changed nothing
  // The callback returns a view of fixed text, so the result stays valid after the lock is
  // released. Returning a reference to the job itself would not be covered by the lock.
  EXPECT_EQ(state_.with_running_job(
                [](const std::optional<JobKind>& job) { return job ? job_name(*job) : "none"; }),
            "verify");
  state_.clear_running_job();
  EXPECT_EQ(state_.running_job(), std::nullopt);
  EXPECT_EQ(state_.try_start_job(JobKind::kUninstall), std::nullopt);
  EXPECT_EQ(state_.running_job(), JobKind::kUninstall);
}

// The count of jobs started sits with the running job: a start counts, a
// refused one does not, and both are read together.
TEST_F(AppStateTest, CountsTheJobsStarted) {
  EXPECT_EQ(state_.jobs(), (JobsSeen{std::nullopt, 0}));
  EXPECT_EQ(state_.try_start_job(JobKind::kVerify), std::nullopt);
  EXPECT_EQ(state_.try_start_job(JobKind::kUpdate), JobKind::kVerify);
  EXPECT_EQ(state_.jobs(), (JobsSeen{JobKind::kVerify, 1}));
  state_.clear_running_job();
  EXPECT_EQ(state_.jobs(), (JobsSeen{std::nullopt, 1}));
  EXPECT_EQ(state_.try_start_job(JobKind::kRepair), std::nullopt);
  EXPECT_EQ(state_.jobs(), (JobsSeen{JobKind::kRepair, 2}));
}

TEST_F(AppStateTest, RacingStartsAcceptExactlyOne) {
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // An empty answer means the job was accepted, hence the negation. Nothing clears the job
      // during the race, so one acceptance is the most there can be.
      if (!state_.try_start_job(JobKind::kRepair)) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(state_.jobs(), (JobsSeen{JobKind::kRepair, 1}));
}

TEST(JobKindTest, NamesAreExact) {
  // Checks the round trip for each declared kind, so a kind without a table row would show up here
  // as an update.
  for (JobKind job : {JobKind::kUpdate, JobKind::kVerify, JobKind::kRepair, JobKind::kUninstall}) {
    EXPECT_EQ(parse_job_kind(job_name(job)), job);
  }
  EXPECT_EQ(job_name(JobKind::kUninstall), "uninstall");
  for (std::string_view name : {"Update", "update ", "", "install", "VERIFY"}) {
    EXPECT_EQ(parse_job_kind(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace launcher
