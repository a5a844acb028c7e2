#include "quarvelle/src/engine/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another program's hold on a folder: its own open file description with
// an flock on it, as the kernel sees a second launcher or the driver.
class OtherHolder {
 public:
  explicit OtherHolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_GE(fd_.get(), 0);
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void let_go() { fd_ = UniqueFd(); }
  // Whether someone else could take the folder now.
  static bool free(const fs::path& dir) {
    UniqueFd probe(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    return ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
  }

 private:
  UniqueFd fd_;
};

// The error of `result`, if any, without its value.
template <typename T>
Status status_of(const Result<T>& result) {
  return result.ok() ? Status() : Status(unexpected(result.error()));
}

void expect_busy(const Status& status, const std::string& what) {
  ASSERT_FALSE(status.ok()) << what;
  EXPECT_EQ(status.error().kind(), ErrorKind::kRefused) << what;
  EXPECT_EQ(status.error().text(), kFolderBusyText) << what;
}

TEST(FolderLock, HoldsTheFolderAgainstOtherProgramsUntilReleased) {
  TempDir tmp;
  {
    auto lock = lock_install_folder(tmp.path());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(OtherHolder::free(tmp.path()));
  }
  EXPECT_TRUE(OtherHolder::free(tmp.path()));

  OtherHolder other(tmp.path());
  expect_busy(status_of(lock_install_folder(tmp.path())), "second writer");
  other.let_go();
  EXPECT_TRUE(lock_install_folder(tmp.path()).ok());
}

TEST(FolderLock, NestsOnOneThreadAndRefusesOtherThreads) {
  TempDir tmp;
  auto outer = lock_install_folder(tmp.path());
  ASSERT_TRUE(outer.ok());
  {
    // The same folder by another name is the same lock.
    auto inner = lock_install_folder(tmp.path() / "." / "");
    ASSERT_TRUE(inner.ok());
    EXPECT_TRUE(inner->held());
  }
  EXPECT_FALSE(OtherHolder::free(tmp.path())) << "the inner hold let go of the outer one";

  Result<FolderLock> from_thread = FolderLock();
  std::thread([&] { from_thread = lock_install_folder(tmp.path()); }).join();
  ASSERT_FALSE(from_thread.ok());
  EXPECT_EQ(from_thread.error().text(), kFolderBusyText);

  outer->release();
  EXPECT_TRUE(OtherHolder::free(tmp.path()));
  std::thread([&] { from_thread = lock_install_folder(tmp.path()); }).join();
  EXPECT_TRUE(from_thread.ok());
}

TEST(FolderLock, NothingToLockWhereNoFolderIs) {
  TempDir tmp;
  testing::put_file(tmp.path() / "file", "x");
  for (const fs::path& p : {tmp.path() / "missing", tmp.path() / "missing/deeper",
                            tmp.path() / "file", tmp.path() / "file/below"}) {
    auto lock = lock_install_folder(p);
    ASSERT_TRUE(lock.ok()) << p;
    EXPECT_FALSE(lock->held()) << p;
  }
}

// Installs of the small game of testing/game_store.h.
class FolderLockUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_.point_to(1);
    auto opened = open_store("file://" + game_.dir().string(), "test");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(opened).value();
  }

  testing::GameStore game_;
  std::unique_ptr<Store> store_;
  TempDir tmp_;
};

// Every engine operation that may write an install folder is refused while
// another program holds it, and changes nothing; here each would have
// replayed the pending journal.
TEST_F(FolderLockUpdateTest, EveryWritingOperationIsRefusedWhileAnotherProgramHoldsTheFolder) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  auto installed = read_installed(root);
  ASSERT_TRUE(installed.ok() && installed->has_value());
  const Journal journal{std::string(kJournalSchema), "b1", std::string(kJournalMoving), {}, {}, {},
                        (*installed)->first};
  ASSERT_TRUE(write_atomic(state_dir(root) / kJournalFileName, write_journal_json(journal)).ok());
  game_.point_to(2);
  const testing::Tree before = testing::snapshot(root);

  OtherHolder other(root);
  const CancelFlag never(false);
  const std::pair<std::string, std::function<Status()>> operations[] = {
      {"check",
       [&] {
         return status_of(
             check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root));
       }},
      {"apply",
       [&]() -> Status {
         const UpdateTarget target{"stable", game_.build(2).manifest, game_.build(2).manifest_gzip,
                                   2};
         return apply_update(root, *store_, target, Plan{}, testing::test_options(), {}, never,
                             testing::test_hooks());
       }},
      {"verify", [&] { return status_of(verify_install(root, {}, never)); }},
      {"recover", [&] { return status_of(recover_journal(root)); }},
  };
  for (const auto& [name, run] : operations) {
    expect_busy(run(), name);
    EXPECT_TRUE(testing::same_tree(testing::snapshot(root), before)) << name;
  }

  other.let_go();
  auto recovered = recover_journal(root);
  ASSERT_TRUE(recovered.ok());
  EXPECT_TRUE(*recovered);
  EXPECT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root), testing::install_tree(game_, 2)));
}

// A first install creates the folder and holds it from then on.
TEST_F(FolderLockUpdateTest, ApplyCreatesTheFolderAndHoldsItWhileItWorks) {
  const fs::path root = tmp_.path() / "new/game";
  testing::CountingStore counting(*store_);
  bool held_while_downloading = false;
  counting.before_fetch = [&](std::string_view key) {
    if (key.rfind("ue5/chunks/", 0) == 0) held_while_downloading = !OtherHolder::free(root);
  };
  ASSERT_TRUE(testing::check_and_apply(counting, game_.keys(), root).ok());
  EXPECT_TRUE(held_while_downloading);
  EXPECT_TRUE(OtherHolder::free(root));
}

}  // namespace
}  // namespace quarvelle
