/*
 * Installs a small build into a temporary folder, harms the folder in a chosen way and checks what
 * verify_install makes of it. A damaged game file must come back as an entry in the returned list,
 * while an unreadable file, a cancel, a missing install or a broken record must end the run with
 * an error and no list. The fixture does a real check and update from a local store before each
 * test, so the install record and the kept manifest are the engine's own. Progress numbers are
 * compared with the sizes in the table below, so a change to build 1's files has to be carried
 * into them.
 */
#include "quarvelle/src/engine/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Build 1's files in manifest order, with their sizes:
//   Game.app/Contents/MacOS/Game          2500
//   Game.app/Contents/Resources/data.pak  2748
//   Game.app/Contents/Resources/more.pak  1324
//   Old/Stuff/legacy.dat                  1500
//   Readme.TXT                             600
//   empty.txt                                0
//   tools/helper.sh                         22
constexpr char kGame[] = "Game.app/Contents/MacOS/Game";
constexpr char kData[] = "Game.app/Contents/Resources/data.pak";
constexpr char kLegacy[] = "Old/Stuff/legacy.dat";
constexpr char kReadme[] = "Readme.TXT";
constexpr char kEmpty[] = "empty.txt";
constexpr char kHelper[] = "tools/helper.sh";

class VerifyTest : public ::testing::Test {
 protected:
  // Also called by hand from the table test to reinstall after wiping the folder. total_ is added
  // to and not reset, so it equals one build's size only in a test that installs once.
  void SetUp() override {
    game_.point_to(1);
    auto r = testing::check_and_apply(store_, game_.keys(), root());
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const FileEntry& f : r->manifest.files) total_ += f.size;
  }

  const fs::path& root() const { return root_.path(); }
  fs::path file(const std::string& rel) const { return root() / rel; }

  Result<std::vector<std::string>> verify(std::vector<Progress>* reports = nullptr) {
    return verify_install(
        root(),
        [reports](Progress p) {
          if (reports) reports->push_back(std::move(p));
        },
        cancel_);
  }

  // game_ stands before store_ because members are built in order of declaration and store_ takes
  // its folder from game_.
  testing::GameStore game_;
  DirStore store_{game_.dir().string()};
  testing::TempDir root_;
  CancelFlag cancel_{false};
  uint64_t total_ = 0;
};

TEST_F(VerifyTest, FindsMissingShortAndChangedFilesOnly) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;  // given the install folder
    std::vector<std::string> bad;
  } cases[] = {
      {"intact", [](const fs::path&) {}, {}},
      {"missing", [](const fs::path& r) { fs::remove(r / kData); }, {kData}},
      {"one byte short", [](const fs::path& r) { fs::resize_file(r / kGame, 2499); }, {kGame}},
      {"one byte changed",
       [](const fs::path& r) {
         std::string b = testing::file_text(r / kReadme);
         // Offset 599 is the last of 600 bytes. The length stays right, so only the digest can
         // find the change.
         b[599] ^= 0x20;
         testing::put_file(r / kReadme, b);
       },
       {kReadme}},
      {"a folder in its place",
       [](const fs::path& r) {
         // The manifest size is 0, so it is the check for a regular file that has to catch the
         // folder.
         fs::remove(r / kEmpty);
         fs::create_directory(r / kEmpty);
       },
       {kEmpty}},
      {"a link to a correct copy",
       [](const fs::path& r) {
         // The expected list is empty: a link is followed, and its target's length and bytes are
         // what count.
         fs::copy_file(r / kLegacy, r / "copy.dat");
         fs::remove(r / kLegacy);
         fs::create_symlink(r / "copy.dat", r / kLegacy);
       },
       {}},
      {"modes and extra files are not looked at",
       [](const fs::path& r) {
         fs::permissions(r / kHelper, fs::perms(0700));
         testing::put_file(r / "extra.txt", "x");
       },
       {}},
      {"several, in manifest order",
       [](const fs::path& r) {
         // Damaged in another order than the expected list, which shows that the result follows
         // the manifest and not the time of the damage.
         fs::remove(r / kHelper);
         fs::resize_file(r / kData, 0);
         testing::put_file(r / kEmpty, "not empty");
       },
       {kData, kEmpty, kHelper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage from one case would spill into the next, so each starts from a fresh install.
    fs::remove_all(root());
    fs::create_directory(root());
    SetUp();
    c.damage(root());
    const testing::Tree before = testing::snapshot(root());
    auto bad = verify();
    ASSERT_TRUE(bad.ok()) << bad.error().text();
    EXPECT_EQ(*bad, c.bad);
    EXPECT_EQ(testing::snapshot(root()), before) << "verify only reads";
  }
}

TEST_F(VerifyTest, ReportsEachHashedFileAndSkipsTheBadOnes) {
  fs::remove(file(kData));             // no report, done jumps past it
  fs::resize_file(file(kLegacy), 10);  // the same
  std::vector<Progress> reports;
  auto bad = verify(&reports);
  ASSERT_TRUE(bad.ok());
  EXPECT_THAT(*bad, ElementsAre(kData, kLegacy));
  // Small files: one report each, at their end.
  auto at = [&](uint64_t done, uint64_t item, const char* path) {
    // 7 is the number of files in the build. The item counts bad files as well, so items 1 and 3
    // are missing from the reports below, and done after legacy.dat is 2500 + 2748 + 1324 + 1500 =
    // 8072.
    return Progress{Phase::kVerifying, done, total_, item, 7, path};
  };
  EXPECT_THAT(reports,
              ElementsAre(at(2500, 0, kGame),
                          at(2500 + 2748 + 1324, 2, "Game.app/Contents/Resources/more.pak"),
                          at(8072 + 600, 4, kReadme),
                          at(8672, 5, kEmpty),  // an empty file reports once, at before
                          at(8672 + 22, 6, kHelper)));
  EXPECT_EQ(total_, 8694u);
}

// A file of the right length that the player may not read: the verify
// ends on it, naming it, so the player knows which file to look at.
TEST_F(VerifyTest, AFileThatCannotBeReadIsNamed) {
  // Root reads files whatever their mode, so the verify has to run as another user, and only root
  // can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  testing::give_tree_to(root(), 65534);
  // Mode 0 shuts out even the owner but leaves the file's status readable, so the length check
  // passes and the failure comes from opening the file to hash it.
  ASSERT_EQ(::chmod(file(kData).c_str(), 0), 0);
  const std::string want = shown_path(file(kData)) + ": Permission denied (os error 13)";
  testing::UserEnd end = testing::run_as_user(65534, [&]() -> std::string {
    auto r = verify();
    if (r.ok()) return "verify passed";
    return r.error().text() == want ? "" : r.error().text();
  });
  ASSERT_TRUE(end.ran) << end.text;
  EXPECT_EQ(end.text, "");
}

TEST_F(VerifyTest, CancelStopsBeforeTheNextFileWithoutAList) {
  // The missing file comes second in the manifest. The cancel is noticed before its turn, so the
  // result is an error and not a list naming it.
  fs::remove(file(kData));
  std::vector<Progress> reports;
  auto bad = verify_install(
      root(),
      [&](Progress p) {
        reports.push_back(p);
        cancel_ = true;  // while the first file is being hashed
      },
      cancel_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(bad.error().text(), "stopped");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].detail, kGame);
}

TEST_F(VerifyTest, NothingInstalledIsRefused) {
  testing::TempDir empty;
  auto bad = verify_install(empty.path(), {}, cancel_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(bad.error().text(), "nothing is installed here");
}

TEST_F(VerifyTest, RecordErrorsPassThrough) {
  // A kept manifest that no longer matches the record.
  std::string gz = testing::file_text(state_dir(root()) / "manifest.json.gz");
  // Flipping one bit keeps the file's length. The record is read before any game file is hashed,
  // so its error is the whole result.
  gz[gz.size() / 2] ^= 1;
  testing::put_file(state_dir(root()) / "manifest.json.gz", gz);
  auto bad = verify();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(bad.error().text(),
            "the build data is malformed: the installed manifest does not match installed.json: "
            "uninstall and install again");
}

// A commit left half done is finished first, and then verified.
TEST_F(VerifyTest, PendingJournalIsFinishedFirst) {
  auto installed = read_installed(root());
  ASSERT_TRUE(installed.ok() && *installed);
  // The journal carries the record already installed, so finishing it leaves build 1 in place and
  // the verify that follows has nothing to report.
  Journal j{std::string(kJournalSchema), "b1", "deleting", {}, {}, {{kHelper, true}},
            (*installed)->first};
  ASSERT_TRUE(write_atomic(state_dir(root()) / "journal.json", write_journal_json(j)).ok());
  auto bad = verify();
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_THAT(*bad, IsEmpty());
  EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json"));
  EXPECT_EQ(fs::status(file(kHelper)).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace quarvelle
