// Crash safety of a whole update (channel check, download, assembly,
// commit): the update is killed at every change it makes to the drive, in a
// forked child, and the next check or verify must find exactly the old build
// or exactly the new one. Then the same for a crash inside the replay that
// the next check makes after a crash past the commit point.
//
// What "exactly" allows, precisely:
// - the new build: every game file with its digest (bytes) and mode, every
//   folder, installed.json and manifest.json.gz, and nothing else; when the
//   recovering call replayed a journal, no journal and no staging folder
//   remain. Only a crash after the journal's removal (no journal left to
//   replay) may leave .brackenhue/staging behind.
// - the old build: the same exactness for the old files and records, except
//   that .brackenhue/staging (the resumable work of the update) and
//   .brackenhue/journal.json.tmp (a journal whose write never finished) may
//   remain; a first install may also leave an empty .brackenhue folder.
// In every case a following update that runs to its end leaves the new build
// with no leftover at all, and the results switch from old to new once.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::Tree;

// A kill leaves the page cache alone, so full flushes prove nothing here and
// only cost time: put the test folders on a memory file system when there is
// one and the caller did not choose a folder.
const bool kOnMemoryFs = [] {
  const char* tmp = std::getenv("TMPDIR");
  if ((tmp && *tmp) || ::access("/dev/shm", W_OK | X_OK) != 0) return false;
  return ::setenv("TMPDIR", "/dev/shm", 1) == 0;
}();

// Recreates a snapshot: folders and files with their modes, links.
void restore(const fs::path& root, const Tree& tree) {
  fs::remove_all(root);
  fs::create_directory(root);
  for (const auto& [rel, e] : tree) {  // a folder sorts before what it holds
    const fs::path p = root / rel;
    if (e.type == 'd') {
      fs::create_directory(p);
      fs::permissions(p, fs::perms(e.mode));
    } else if (e.type == 'f') {
      testing::put_file(p, e.bytes, e.mode);
    } else if (e.type == 'l') {
      fs::create_symlink(e.bytes, p);
    }
  }
}

class UpdateCrashTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return root_.path(); }
  fs::path journal() const { return state_dir(root()) / "journal.json"; }

  // The tree of build n (0: nothing installed).
  Tree build_tree(int n) const { return n == 0 ? Tree{} : testing::install_tree(game_, n); }

  // One update on workers_ threads.
  Result<CheckResult> update() {
    return testing::check_and_apply(store_, game_.keys(), root(), testing::test_options(workers_));
  }

  // Installs build n through a real update.
  void install(int n) {
    game_.point_to(n);
    auto r = testing::check_and_apply(store_, game_.keys(), root());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // The update as a child process, killed after `changes` changes.
  testing::ChildEnd crashed_update(int64_t changes) {
    return testing::run_in_child([&] {
      quarvelle::testing::arm_crash_after(changes);
      if (!update().ok()) ::_exit(2);
    });
  }
  // The next check as a child process, killed after `changes` changes.
  testing::ChildEnd crashed_check(int64_t changes) {
    return testing::run_in_child([&] {
      quarvelle::testing::arm_crash_after(changes);
      if (!check_channel(store_, game_.keys(), "stable", testing::kTestLauncherVersion, root())
               .ok()) {
        ::_exit(2);
      }
    });
  }

  // The changes an uninterrupted update makes (run here, not in a child).
  int64_t count_update_changes() {
    quarvelle::testing::arm_crash_after(INT64_MAX);
    auto r = update();
    const int64_t n = quarvelle::testing::mutations_so_far();
    quarvelle::testing::disarm();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return n;
  }

  // The call that comes after a crash: a check, or a verify (which must then
  // find nothing wrong). Both finish a pending journal before anything else;
  // the check must do so before it fetches anything.
  void recover(bool by_verify) {
    if (by_verify) {
      auto bad = verify_install(root(), {}, never_);
      if (!bad.ok() && bad.error().kind() == ErrorKind::kRefused) return;  // first install
      ASSERT_TRUE(bad.ok()) << bad.error().text();
      EXPECT_TRUE(bad->empty()) << bad->front();
      return;
    }
    testing::CountingStore counting(store_);
    counting.before_fetch = [&](std::string_view) {
      EXPECT_FALSE(fs::exists(journal())) << "the check fetched before finishing the commit";
    };
    auto r = check_channel(counting, game_.keys(), "stable", testing::kTestLauncherVersion, root());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Which build the folder holds after the recovering call, by the rules in
  // the file comment; nothing when it is neither.
  std::optional<int> which_build(int from, int to, bool replayed) const {
    const Tree now = testing::snapshot(root());
    if (now == build_tree(to)) return to;
    if (!replayed && testing::without_staging(now) == build_tree(to)) return to;
    Tree old = testing::without_staging(now);
    old.erase(".brackenhue/journal.json.tmp");
    if (from == 0 && old.size() == 1 && old.begin()->first == ".brackenhue") old.clear();
    if (old == build_tree(from)) return from;
    return std::nullopt;
  }

  // Kills the update from build `from` to build `to` at every change, with
  // the recovering call after each; answers the first kill count that left
  // a journal behind. `leftovers`, when set, puts things in staging first.
  int64_t crash_at_every_change(int from, int to, const std::function<void()>& leftovers = {}) {
    if (from != 0) install(from);
    if (leftovers) leftovers();
    start_ = testing::snapshot(root());
    const Tree& start = start_;
    EXPECT_TRUE(testing::same_tree(testing::without_staging(start), build_tree(from)));
    game_.point_to(to);
    const int64_t total = count_update_changes();
    EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), build_tree(to)));
    EXPECT_GT(total, 30);

    int64_t first_journal = -1;
    bool switched = false;
    for (int64_t n = 0; n <= total; ++n) {
      SCOPED_TRACE("update killed after " + std::to_string(n) + " of " + std::to_string(total) +
                   " changes");
      restore(root(), start);
      testing::ChildEnd end = crashed_update(n);
      if (n < total && workers_ == 1) {
        EXPECT_TRUE(end.killed) << "exit " << end.exit_code << " signal " << end.signal;
      } else if (!end.killed) {
        // Workers that make one folder at once may each count a change, so
        // on several workers the count varies a little from run to run.
        EXPECT_EQ(end.exit_code, 0) << "an update with room for all its changes finishes";
      }
      const bool had_journal = fs::exists(journal());
      if (had_journal && first_journal < 0) first_journal = n;
      recover(/*by_verify=*/n % 2 == 1);
      const std::optional<int> held = which_build(from, to, had_journal);
      EXPECT_TRUE(held) << testing::describe(testing::snapshot(root()));
      if (held == to) switched = true;
      // On several workers the commit point's place in the count moves by
      // those few changes too, so only one worker fixes where it lies.
      if (switched && workers_ == 1) {
        EXPECT_EQ(held, to) << "back to the old build after the new one was certain";
      }
      if (had_journal) {
        EXPECT_EQ(held, to) << "a journal on the drive and not the new build";
        EXPECT_FALSE(fs::exists(staging_dir(root()))) << "replay left staging";
      }

      auto again = update();
      EXPECT_TRUE(again.ok()) << again.error().text();
      EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), build_tree(to)));
      if (::testing::Test::HasFailure()) break;  // one broken point is enough to read
    }
    EXPECT_GE(first_journal, 0);
    EXPECT_TRUE(switched) << "the new build never showed";
    return first_journal;
  }

  // Kills the update (from the folder crash_at_every_change started with)
  // just past its commit point, then the check that replays the journal at
  // every change of the replay.
  void crash_every_replay_change(int from, int to, int64_t journal_at) {
    restore(root(), start_);
    ASSERT_TRUE(crashed_update(journal_at).killed);
    ASSERT_TRUE(fs::exists(journal()));
    const Tree committing = testing::snapshot(root());

    quarvelle::testing::arm_crash_after(INT64_MAX);
    recover(/*by_verify=*/false);
    const int64_t total = quarvelle::testing::mutations_so_far();
    quarvelle::testing::disarm();
    EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), build_tree(to)));
    EXPECT_GT(total, 10);

    for (int64_t m = 0; m <= total; ++m) {
      SCOPED_TRACE("replay killed after " + std::to_string(m) + " of " + std::to_string(total) +
                   " changes");
      restore(root(), committing);
      testing::ChildEnd end = crashed_check(m);
      if (m < total) {
        EXPECT_TRUE(end.killed) << "exit " << end.exit_code << " signal " << end.signal;
      } else {
        EXPECT_EQ(end.exit_code, 0);
      }
      const bool had_journal = fs::exists(journal());
      recover(/*by_verify=*/m % 2 == 1);
      EXPECT_EQ(which_build(from, to, had_journal), to)
          << testing::describe(testing::snapshot(root()));
      if (had_journal) {
        EXPECT_FALSE(fs::exists(staging_dir(root()))) << "replay left staging";
      }

      auto again = update();
      EXPECT_TRUE(again.ok()) << again.error().text();
      EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), build_tree(to)));
      if (::testing::Test::HasFailure()) break;
    }
  }

  testing::GameStore game_;
  DirStore store_{game_.dir().string()};
  testing::TempDir root_;
  const CancelFlag never_{false};
  Tree start_;  // the folder before the update
  uint64_t workers_ = 1;
};

// Another program takes a staged file just after the commit point: the
// journal is on disk, nothing is moved yet, and the old build's file of the
// same length is still in place. The replay of the next check must not take
// that file for the moved one: the check offers the update again, verify
// names the file, and the next update puts the new file in place.
TEST_F(UpdateCrashTest, StagedFileTakenAfterTheCommitPointIsBuiltAgain) {
  const std::string game = "Game.app/Contents/MacOS/Game";  // same length in both builds
  install(1);
  start_ = testing::snapshot(root());
  game_.point_to(2);
  for (int64_t n = 0;; ++n) {
    restore(root(), start_);
    ASSERT_TRUE(crashed_update(n).killed) << "the update finished without a kill at its journal";
    if (fs::exists(journal())) break;
  }
  ASSERT_TRUE(fs::remove(staging_files_dir(root()) / game));

  auto check = check_channel(store_, game_.keys(), "stable", testing::kTestLauncherVersion, root());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_FALSE(fs::exists(journal()));
  ASSERT_TRUE(check->installed);
  EXPECT_EQ(check->installed->build_id, "b2");
  EXPECT_FALSE(check->up_to_date) << "the old file was taken for the new one";
  ASSERT_EQ(check->plan.stage.size(), 1u);
  EXPECT_EQ(check->manifest.files[check->plan.stage[0]].path, game);

  auto bad = verify_install(root(), {}, never_);
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_EQ(*bad, std::vector<std::string>{game});

  auto again = testing::check_and_apply(store_, game_.keys(), root());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), build_tree(2)));
}

TEST_F(UpdateCrashTest, UpdateKilledAtEveryChange) {
  const int64_t journal_at = crash_at_every_change(1, 2);
  ASSERT_GE(journal_at, 0);
  crash_every_replay_change(1, 2, journal_at);
}

TEST_F(UpdateCrashTest, FirstInstallKilledAtEveryChange) {
  const int64_t journal_at = crash_at_every_change(0, 1);
  ASSERT_GE(journal_at, 0);
  crash_every_replay_change(0, 1, journal_at);
}

// Staging of the wrong type is removed before anything of the update is
// written: a kill during that leaves the old build, and the next run goes
// on clearing.
TEST_F(UpdateCrashTest, UpdateOverStagingOfTheWrongTypeKilledAtEveryChange) {
  EXPECT_GE(crash_at_every_change(1, 2,
                                  [&] {
                                    const fs::path staging = staging_dir(root());
                                    testing::put_file(staging_files_dir(root()), "a file");
                                    testing::put_file(staging / "chunks" / std::string(64, 'a') /
                                                          "in" / "a-folder",
                                                      "x");
                                    fs::create_directories(staging / "manifest.json.gz" / "x");
                                  }),
            0);
}

// With several workers the changes come in the order the threads make
// them, and the kill lands wherever that puts it.
TEST_F(UpdateCrashTest, UpdateOnFourWorkersKilledAtEveryChange) {
  workers_ = 4;
  EXPECT_GE(crash_at_every_change(1, 2), 0);
}

}  // namespace
}  // namespace quarvelle
