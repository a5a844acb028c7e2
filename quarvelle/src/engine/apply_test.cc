#include "quarvelle/src/engine/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::install_tree;
using testing::without_staging;

std::chrono::system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(InstallTimeTest, UtcWithTruncatedMilliseconds) {
  const struct {
    std::chrono::system_clock::time_point t;
    const char* text;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00.000Z"},
      {at(1709251199, 999900000), "2024-02-29T23:59:59.999Z"},  // leap day, not rounded up
      {at(1709251200), "2024-03-01T00:00:00.000Z"},
      {at(951868800 - 1), "2000-02-29T23:59:59.000Z"},  // 2000 is a leap year...
      {at(4107542400), "2100-03-01T00:00:00.000Z"},     // ...2100 is not
      {at(4107456000), "2100-02-28T00:00:00.000Z"},
      {at(7258118400 - 1, 999999999), "2199-12-31T23:59:59.999Z"},
      {at(1714653296, 789000000), "2024-05-02T12:34:56.789Z"},
      {at(-1), "1970-01-01T00:00:00.000Z"},  // a clock before 1970
      {at(-86400 * 400), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_install_time(c.t), c.text);
}

// Collects progress reports from any thread.
struct Reports {
  std::mutex mu;
  std::vector<Progress> list;

  ProgressFn fn() {
    return [this](Progress p) {
      std::lock_guard<std::mutex> lock(mu);
      list.push_back(std::move(p));
    };
  }
  std::vector<Progress> of(Phase phase) {
    std::vector<Progress> out;
    for (const Progress& p : list) {
      if (p.phase == phase) out.push_back(p);
    }
    return out;
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return root_.path(); }
  testing::Tree tree() const { return testing::snapshot(root()); }
  fs::path staged(const std::string& path) const { return staging_files_dir(root()) / path; }

  // Installs build n through a real update.
  void install(int n) {
    game_.point_to(n);
    auto r = testing::check_and_apply(dir_store_, game_.keys(), root());
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(testing::same_tree(tree(), install_tree(game_, n)));
  }

  Result<CheckResult> check() {
    return check_channel(store_, game_.keys(), "stable", testing::kTestLauncherVersion, root());
  }

  // Applies the check's plan with `hooks` and `progress`.
  Status apply(const CheckResult& c, const ApplyHooks& hooks = testing::test_hooks(),
               const ProgressFn& progress = {}) {
    UpdateTarget target{c.pointer.channel, c.manifest, c.manifest_bytes, c.pointer.seq};
    return apply_update(root(), store_, target, c.plan, testing::test_options(), progress, cancel_,
                        hooks);
  }

  testing::GameStore game_;
  DirStore dir_store_{game_.dir().string()};
  testing::CountingStore store_{dir_store_};
  testing::TempDir root_;
  CancelFlag cancel_{false};
};

TEST_F(ApplyTest, InstallsAndUpdatesWithOneCommittingReportLast) {
  game_.point_to(1);
  auto c1 = check();
  ASSERT_TRUE(c1.ok()) << c1.error().text();
  Reports reports;
  auto s = apply(*c1, testing::test_hooks(), reports.fn());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 1)));

  const uint64_t staged = c1->plan.stage.size();
  EXPECT_EQ(staged, c1->manifest.files.size());
  ASSERT_FALSE(reports.list.empty());
  EXPECT_EQ(reports.list.back(), (Progress{Phase::kCommitting, 0, staged, 0, staged, ""}));
  EXPECT_EQ(reports.of(Phase::kCommitting).size(), 1u);
  for (const Progress& p : reports.of(Phase::kDownloading)) {
    EXPECT_EQ(p.total, c1->plan.download_bytes);
    EXPECT_EQ(p.items_total, c1->plan.download.size());
  }
  auto assembling = reports.of(Phase::kAssembling);
  ASSERT_FALSE(assembling.empty());
  EXPECT_EQ(assembling.back().done, c1->plan.stage_bytes);
  EXPECT_EQ(assembling.back().total, c1->plan.stage_bytes);

  // Build 2 reuses what build 1 left: only chunks nobody has are fetched.
  game_.point_to(2);
  auto c2 = check();
  ASSERT_TRUE(c2.ok()) << c2.error().text();
  EXPECT_GT(c2->plan.reuse_bytes, 0u);
  store_.reset();
  ASSERT_TRUE(apply(*c2).ok());
  EXPECT_EQ(store_.chunk_fetches(), c2->plan.download.size());
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 2)));
}

TEST_F(ApplyTest, RefusedWhileTheGameRunsBeforeTouchingAnything) {
  game_.point_to(1);
  auto c = check();
  ASSERT_TRUE(c.ok());
  ApplyHooks hooks = testing::test_hooks();
  fs::path asked;
  hooks.game_running = [&](const fs::path& p) {
    asked = p;
    return true;
  };
  auto s = apply(*c, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(s.error().text(), "brackenhue is running: close the game first");
  EXPECT_EQ(asked, root());
  EXPECT_TRUE(tree().empty()) << testing::describe(tree());
}

TEST_F(ApplyTest, FreeSpaceIsAskedOfTheInstallFolderAndItsErrorPasses) {
  game_.point_to(1);
  auto c = check();
  ASSERT_TRUE(c.ok());
  ApplyHooks hooks = testing::test_hooks();
  fs::path asked;
  hooks.free_space = [&](const fs::path& p) -> Result<uint64_t> {
    asked = p;
    return UpdateError::refused(p.string() + " has no existing parent folder");
  };
  auto s = apply(*c, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), root().string() + " has no existing parent folder");
  EXPECT_EQ(asked, root());
  EXPECT_EQ(store_.chunk_fetches(), 0u);
}

// Only a mode change and a delete: no chunk is needed, so no space either.
TEST_F(ApplyTest, PlanWithoutChunksPassesWithNoFreeSpace) {
  install(1);
  testing::BuildSpec spec = testing::game_build(1);
  spec.build_id = "b1a";
  spec.files.erase(spec.files.begin() + 3);  // Old/Stuff/legacy.dat
  ASSERT_EQ(spec.files[5].path, "tools/helper.sh");
  spec.files[5].exec = true;
  auto build = game_.publisher().publish_build(spec);
  ASSERT_TRUE(build.ok());
  ASSERT_TRUE(
      game_.publisher().publish_pointer(*build, testing::pointer([](auto& p) { p.seq = 5; })).ok());

  auto c = check();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->plan.need_bytes, 0u);
  EXPECT_TRUE(c->plan.stage.empty());
  ApplyHooks hooks = testing::test_hooks();
  hooks.free_space = [](const fs::path&) -> Result<uint64_t> { return 0; };
  Reports reports;
  store_.reset();
  auto s = apply(*c, hooks, reports.fn());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_THAT(reports.list, ElementsAre(Progress{Phase::kCommitting, 0, 0, 0, 0, ""}));
  EXPECT_EQ(store_.total(), 0u);
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(spec, *build, 5)));
}

// What stands at one of the engine's own temporary names (a leftover, a
// link to a file outside the folder, a second name of such a file, a FIFO,
// a folder) goes as itself before the engine writes there: the update
// commits with records that are plain files, and nothing outside the
// install folder is written or removed. Before, a link was written through
// (the file outside overwritten, the records left as links), a FIFO hung
// the commit and a folder stopped it after its commit point.
TEST_F(ApplyTest, WhatStandsAtATemporaryNameGoesBeforeTheWrite) {
  enum class Shape { kLink, kHardLink, kFifo, kFolder };
  const struct {
    const char* name;  // relative to .brackenhue
    Shape shape;
  } cases[] = {
      {"installed.json.tmp", Shape::kLink},   {"journal.json.tmp", Shape::kLink},
      {"manifest.json.gz.tmp", Shape::kLink}, {"installed.json.tmp", Shape::kHardLink},
      {"journal.json.tmp", Shape::kFifo},     {"installed.json.tmp", Shape::kFifo},
      {"installed.json.tmp", Shape::kFolder}, {"manifest.json.gz.tmp", Shape::kFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.shape)));
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "game";
    const fs::path outside = tmp.path() / "outside.txt";
    testing::put_file(outside, "the player's own");
    game_.point_to(1);
    ASSERT_TRUE(testing::check_and_apply(dir_store_, game_.keys(), root).ok());
    game_.point_to(2);
    const fs::path in_the_way = state_dir(root) / c.name;
    switch (c.shape) {
      case Shape::kLink:
        fs::create_symlink(outside, in_the_way);
        break;
      case Shape::kHardLink:
        fs::create_hard_link(outside, in_the_way);
        break;
      case Shape::kFifo:
        ASSERT_EQ(::mkfifo(in_the_way.c_str(), 0600), 0);
        break;
      case Shape::kFolder:
        testing::put_file(in_the_way / "inside", "x");
        break;
    }
    auto r = testing::check_and_apply(dir_store_, game_.keys(), root);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(testing::same_tree(testing::snapshot(root), install_tree(game_, 2)));
    EXPECT_EQ(testing::file_text(outside), "the player's own");
  }
}

// A folder where a record itself goes (or where the journal is read) is
// named at once, before the commit point: the old build stays whole.
TEST_F(ApplyTest, AFolderWhereARecordGoesIsNamedBeforeTheCommit) {
  for (const char* name : {"journal.json", "manifest.json.gz", "installed.json"}) {
    SCOPED_TRACE(name);
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "game";
    game_.point_to(1);
    ASSERT_TRUE(testing::check_and_apply(dir_store_, game_.keys(), root).ok());
    const testing::Tree before = testing::snapshot(root);
    game_.point_to(2);
    const fs::path in_the_way = state_dir(root) / name;
    if (fs::exists(in_the_way)) fs::rename(in_the_way, tmp.path() / "kept");
    ASSERT_TRUE(make_dirs(in_the_way).ok());
    auto r = testing::check_and_apply(dir_store_, game_.keys(), root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(r.error().text(), "the build data is malformed: " + shown_path(in_the_way) +
                                    " is a folder, not a file: remove it, then try again");
    EXPECT_FALSE(fs::exists(state_dir(root) / kJournalFileName) &&
                 !fs::is_directory(state_dir(root) / kJournalFileName));
    fs::remove(in_the_way);
    if (fs::exists(tmp.path() / "kept")) fs::rename(tmp.path() / "kept", in_the_way);
    EXPECT_TRUE(testing::same_tree(without_staging(testing::snapshot(root)), before));
  }
}

// A plan made where no folder was yet (a first install; or a folder an
// uninstall removed while the writer waited), and another program installed
// meanwhile: once the apply holds the folder it judges what is installed
// then. An older build of the same channel is refused and the newer one
// stays whole; a newer build is planned again against the older one, whose
// extra files go. Before, the plan made for an empty folder was committed:
// the older build recorded over the newer one, the newer one's extra files
// left.
TEST_F(ApplyTest, TheApplyJudgesTheInstallItFindsOnceItHoldsTheFolder) {
  for (const int mine : {1, 2}) {
    SCOPED_TRACE("this program installs build " + std::to_string(mine));
    const int theirs = 3 - mine;
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "game";
    game_.point_to(mine);
    auto c = check_channel(dir_store_, game_.keys(), "stable", testing::kTestLauncherVersion, root);
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_FALSE(c->installed.has_value());
    game_.point_to(theirs);
    ASSERT_TRUE(testing::check_and_apply(dir_store_, game_.keys(), root).ok());

    const UpdateTarget target{c->pointer.channel, c->manifest, c->manifest_bytes, c->pointer.seq};
    Status s = apply_update(root, dir_store_, target, c->plan, testing::test_options(), {}, cancel_,
                            testing::test_hooks());
    if (mine == 1) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::kUntrusted);
      EXPECT_EQ(s.error().text(),
                "the update is not trustworthy: the store offers seq 1 but this install already "
                "saw seq 2");
      EXPECT_TRUE(
          testing::same_tree(without_staging(testing::snapshot(root)), install_tree(game_, 2)));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_TRUE(testing::same_tree(testing::snapshot(root), install_tree(game_, 2)));
    }
  }
}

// An up-to-date install commits only its records, with the new time.
TEST_F(ApplyTest, UpToDateInstallRewritesOnlyTheRecord) {
  install(1);
  auto c = check();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->up_to_date);
  ApplyHooks hooks = testing::test_hooks();
  hooks.now = [] { return at(1709251199, 999900000); };
  Reports reports;
  ASSERT_TRUE(apply(*c, hooks, reports.fn()).ok());
  EXPECT_THAT(reports.list, ElementsAre(Progress{Phase::kCommitting, 0, 0, 0, 0, ""}));
  EXPECT_TRUE(testing::same_tree(
      tree(), install_tree(testing::game_build(1), game_.build(1), 1, "2024-02-29T23:59:59.999Z")));
}

// Between the assembly and the commit (the Committing report is that
// moment) another program takes a staged file.
TEST_F(ApplyTest, StagedFileRemovedBeforeTheCommit) {
  install(1);
  const testing::Tree old_tree = tree();
  game_.point_to(2);
  auto c = check();
  ASSERT_TRUE(c.ok());
  const std::string taken = "Game.app/Contents/Resources/new.pak";
  auto s = apply(*c, testing::test_hooks(), [&](Progress p) {
    if (p.phase == Phase::kCommitting) fs::remove(staged(taken));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kRemoved);
  EXPECT_EQ(s.error().text(), "another program, often antivirus, removed " + taken +
                                  " after the launcher wrote it: allow brackenhue there, then "
                                  "update again or Repair");
  EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json"));
  EXPECT_FALSE(fs::exists(staging_dir(root()) / "manifest.json.gz"));
  EXPECT_TRUE(testing::same_tree(without_staging(tree()), old_tree));

  // The next update builds just that file again: the others are complete in
  // staging, and only the taken file's chunk is fetched.
  store_.reset();
  auto again = testing::check_and_apply(store_, game_.keys(), root());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(store_.chunk_fetches(), 2u);  // new.pak: 1024 + 76 bytes
  for (const FileEntry& f : again->manifest.files) {
    if (f.path == taken) {
      for (const Chunk& k : f.chunks) EXPECT_EQ(store_.count(chunk_store_key(k)), 1u);
    }
  }
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 2)));
}

TEST_F(ApplyTest, ShrunkStagedFilesAreListed) {
  install(1);
  game_.point_to(2);
  auto c = check();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->plan.stage.size(), 4u);
  auto s = apply(*c, testing::test_hooks(), [&](Progress p) {
    if (p.phase != Phase::kCommitting) return;
    for (size_t i : c->plan.stage) fs::resize_file(staged(c->manifest.files[i].path), 1);
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kRemoved);
  EXPECT_THAT(s.error().paths(),
              ElementsAre("Game.app/Contents/MacOS/Game", "Game.app/Contents/Resources/more.pak",
                          "Game.app/Contents/Resources/new.pak", "readme.txt"));
  EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json"));
}

// The flag seen after the assembly stops the update before the commit; the
// next update commits what is staged without fetching anything.
TEST_F(ApplyTest, CancelAfterTheAssemblyStopsBeforeTheCommit) {
  install(1);
  const testing::Tree old_tree = tree();
  game_.point_to(2);
  auto c = check();
  ASSERT_TRUE(c.ok());
  Reports reports;
  auto s = apply(*c, testing::test_hooks(), [&](Progress p) {
    if (p.phase == Phase::kAssembling && p.done == p.total && p.items_done + 1 == p.items_total) {
      cancel_ = true;
    }
    reports.fn()(std::move(p));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
  EXPECT_TRUE(reports.of(Phase::kCommitting).empty());
  EXPECT_TRUE(testing::same_tree(without_staging(tree()), old_tree));

  cancel_ = false;
  store_.reset();
  auto again = testing::check_and_apply(store_, game_.keys(), root());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(store_.chunk_fetches(), 0u);
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 2)));
}

// A repair: the installed build planned again with its damaged files
// forced; only those are rebuilt, nothing is deleted.
TEST_F(ApplyTest, RepairRebuildsTheForcedFilesOnly) {
  install(1);
  const std::string a = "Game.app/Contents/Resources/data.pak";
  const std::string b = "Readme.TXT";
  for (const std::string& p : {a, b}) {
    std::string bytes = testing::file_text(root() / p);
    bytes[7] ^= 1;
    testing::put_file(root() / p, bytes);
  }
  const fs::file_time_type game_time = fs::last_write_time(root() / "Game.app/Contents/MacOS/Game");

  auto installed = read_installed(root());
  ASSERT_TRUE(installed.ok() && *installed);
  auto bytes = read_installed_manifest_bytes(root());
  ASSERT_TRUE(bytes.ok());
  const Manifest& manifest = (*installed)->second;
  auto plan = plan_update(root(), manifest.files, {a, b});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->deletes.empty());
  ASSERT_EQ(plan->stage.size(), 2u);
  UpdateTarget target{(*installed)->first.channel, manifest, *bytes, (*installed)->first.seq};
  Reports reports;
  auto s = apply_update(root(), store_, target, *plan, testing::test_options(), reports.fn(),
                        cancel_, testing::test_hooks());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(reports.of(Phase::kCommitting).at(0).total, 2u);
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 1)));
  EXPECT_EQ(fs::last_write_time(root() / "Game.app/Contents/MacOS/Game"), game_time);
}

// A commit whose first delete fails leaves its journal on disk: it holds
// the plan, and the next check finishes the commit.
TEST_F(ApplyTest, CommitWritesTheJournalFromThePlan) {
  install(1);
  game_.point_to(2);
  auto c = check();
  ASSERT_TRUE(c.ok());
  const fs::path blocker = root() / "Old/Stuff/legacy.dat";
  const fs::path journal_file = state_dir(root()) / "journal.json";
  // Once the journal is on the drive (and so past the checks before it), a
  // folder takes the place of the first file to be removed: a folder cannot
  // be removed as a file.
  quarvelle::testing::before_each_change([&] {
    if (fs::exists(journal_file) && fs::is_regular_file(blocker)) {
      fs::remove(blocker);
      fs::create_directory(blocker);
    }
  });
  quarvelle::testing::arm_crash_after(INT64_MAX);
  auto s = apply(*c);
  quarvelle::testing::disarm();
  quarvelle::testing::before_each_change({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(s.error().text(), blocker.string() + ": " + os_error_text(EISDIR));

  auto text = read_file(state_dir(root()) / "journal.json");
  ASSERT_TRUE(text.ok());
  auto journal = parse_journal(*text);
  ASSERT_TRUE(journal.ok()) << journal.error().message;
  Installed installed = testing::installed_record(game_.build(2), "stable", 2);
  installed.installed_at = std::string(testing::kTestInstallTime);
  Journal expected{std::string(kJournalSchema),
                   "b2",
                   "deleting",
                   {"Game.app/Contents/MacOS/Game", "Game.app/Contents/Resources/more.pak",
                    "Game.app/Contents/Resources/new.pak", "readme.txt"},
                   {"Old/Stuff/legacy.dat", "Readme.TXT"},
                   {{"tools/helper.sh", true}},
                   installed};
  EXPECT_EQ(*journal, expected);
  EXPECT_EQ(*text, write_journal_json(expected));
  EXPECT_EQ(testing::file_text(staging_dir(root()) / "manifest.json.gz"),
            game_.build(2).manifest_gzip);

  fs::remove(blocker);
  store_.reset();
  store_.before_fetch = [&](std::string_view) {
    EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json")) << "replay before any fetch";
  };
  auto again = check();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->up_to_date);
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(game_, 2)));
}

}  // namespace
}  // namespace quarvelle
