// Work folders beside a bundle in a temporary folder: made locked, removed
// whole, and the clean-up of those left behind, which keeps every folder an
// install still holds, everything that is not a work folder and every
// folder that is not the running user's own; it never follows a link
// swapped in while it works (made at a known point through the seam of
// fs_ops_testing.h) and leaves only what cannot be removed.
#include "launcher/src/self_update/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::describe;
using quarvelle::testing::put_file;
using quarvelle::testing::snapshot;
using quarvelle::testing::TempDir;

const std::string kPrefix = ".brackenhue-launcher.update-";

// Whether someone holds the lock of the folder `dir` (tried without
// waiting, through an open of its own).
bool is_locked(const fs::path& dir) {
  quarvelle::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << dir;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
  EXPECT_EQ(errno, EWOULDBLOCK);
  return true;
}

class WorkFolderTest : public ::testing::Test {
 protected:
  WorkFolderTest() : app_(tmp_.path() / "app"), bundle_(app_ / "brackenhue-launcher") {
    put_file(bundle_ / "brackenhue", "#!/bin/sh\n", 0755);
  }

  // A work folder as an install that ended without cleaning up left it:
  // mode 0700, a package and a half-unpacked bundle.
  fs::path leave_stale(const std::string& unique) {
    const fs::path dir = app_ / (kPrefix + unique);
    put_file(dir / "package.tar.gz", "old package");
    put_file(dir / "bundle" / "licenses" / "Jost-OFL.txt", "licence");
    put_file(dir / "bundle" / "brackenhue", "#!/bin/sh\n", 0755);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
  }

  TempDir tmp_;
  fs::path app_;
  fs::path bundle_;
};

TEST_F(WorkFolderTest, IsMadeBesideTheBundleLockedAndRemovedWithAllItHolds) {
  fs::path path;
  {
    auto work = WorkFolder::make(bundle_);
    ASSERT_TRUE(work.ok()) << work.error();
    path = work->path();
    EXPECT_EQ(path.parent_path(), app_);
    const std::string name = path.filename();
    EXPECT_EQ(name.rfind(kPrefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), kPrefix.size() + 6) << name;
    EXPECT_TRUE(is_locked(path));
    put_file(path / "bundle" / "brackenhue", "new", 0755);
    put_file(path / "package.tar.gz", "bytes");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(bundle_ / "brackenhue"));
}

TEST_F(WorkFolderTest, TheCleanUpRemovesWhatNoInstallHoldsAndNothingElse) {
  // One in use: the test holds it as an install would.
  auto live = WorkFolder::make(bundle_);
  ASSERT_TRUE(live.ok()) << live.error();
  put_file(live->path() / "package.tar.gz", "half a package");
  // Left by installs that ended without cleaning up.
  leave_stale("Ab12Cd");
  const fs::path stale_empty = app_ / (kPrefix + "zzzzzz");
  fs::create_directories(stale_empty);
  fs::permissions(stale_empty, fs::perms::owner_all);
  // Not work folders of this bundle.
  put_file(tmp_.path() / "outside" / "keep", "keep");
  for (const std::string& name : {kPrefix + "abc", kPrefix + "12345!", kPrefix + "1234567",
                                  std::string(".other.update-123456"), std::string("notes")}) {
    put_file(app_ / name / "keep", "keep");
  }
  put_file(app_ / (kPrefix + "filexx"), "a file, not a folder");
  fs::create_directory_symlink(tmp_.path() / "outside", app_ / (kPrefix + "linked"));

  quarvelle::testing::Tree expected = snapshot(tmp_.path());
  std::erase_if(expected, [&](const auto& e) {
    return e.first.rfind("app/" + kPrefix + "Ab12Cd", 0) == 0 ||
           e.first.rfind("app/" + kPrefix + "zzzzzz", 0) == 0;
  });
  EXPECT_EQ(remove_stale_work_folders(bundle_), 0u);
  EXPECT_EQ(snapshot(tmp_.path()), expected) << describe(snapshot(tmp_.path()));
  EXPECT_TRUE(is_locked(live->path()));
}

// Where other users may make folders beside the bundle, a folder of the
// work-folder shape is removed only when it is the running user's own.
TEST_F(WorkFolderTest, TheCleanUpRemovesOnlyTheRunningUsersOwnWorkFolders) {
  struct Case {
    std::string unique;
    uid_t owner;
    fs::perms mode;
    bool removed;
  };
  const uid_t me = geteuid();
  const uid_t other = 65534;  // nobody
  const std::vector<Case> cases = {
      {"Own700", me, fs::perms::owner_all, true},
      {"Own755", me, fs::perms(0755), false},
      {"Own777", me, fs::perms::all, false},
      {"Oth700", other, fs::perms::owner_all, false},
      {"OthSgd", other, fs::perms::owner_all | fs::perms::set_gid, false},
  };
  for (const Case& c : cases) {
    const fs::path dir = leave_stale(c.unique);
    fs::permissions(dir, c.mode);
    if (c.owner != me && lchown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "giving a folder to another user needs root: " << std::strerror(errno);
    }
  }
  quarvelle::testing::Tree expected = snapshot(app_);
  std::erase_if(expected, [&](const auto& e) {
    for (const Case& c : cases) {
      if (c.removed && e.first.rfind(kPrefix + c.unique, 0) == 0) return true;
    }
    return false;
  });
  EXPECT_EQ(remove_stale_work_folders(bundle_), 0u);
  EXPECT_EQ(snapshot(app_), expected) << describe(snapshot(app_));
}

// In a shared folder with the set-group-ID bit (a games folder of a
// group, say) a new work folder takes that bit: it is still the launcher's
// own and goes once no install holds it.
TEST_F(WorkFolderTest, AStaleFolderInASetGroupIdFolderIsRemoved) {
  fs::permissions(app_, fs::perms::set_gid, fs::perm_options::add);
  std::string made = (app_ / (kPrefix + "XXXXXX")).string();
  ASSERT_NE(mkdtemp(made.data()), nullptr) << std::strerror(errno);
  put_file(fs::path(made) / "package.tar.gz", "old package");
  put_file(fs::path(made) / "bundle" / "brackenhue", "#!/bin/sh\n", 0755);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  if ((st.st_mode & 07777) != (S_ISGID | 0700)) {
    GTEST_SKIP() << "this file system does not pass the set-group-ID bit on to new folders";
  }
  auto held = WorkFolder::make(bundle_);
  ASSERT_TRUE(held.ok()) << held.error();

  EXPECT_EQ(remove_stale_work_folders(bundle_), 0u);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_TRUE(fs::exists(bundle_ / "brackenhue"));
}

// The removal acts on each entry through the open folder that holds it: a
// folder swapped for a link to the player's files while it is being
// emptied is removed as a link, and the files it points to stay.
TEST_F(WorkFolderTest, ALinkSwappedInDuringTheRemovalIsRemovedAsALink) {
  const fs::path stale = leave_stale("Ab12Cd");
  const fs::path mine = tmp_.path() / "player";
  put_file(mine / "licenses" / "Jost-OFL.txt", "the player's own");
  put_file(mine / "brackenhue", "the player's own");
  const quarvelle::testing::Tree theirs = snapshot(mine);

  // Just before the first removal (bundle/licenses/Jost-OFL.txt), "bundle"
  // is moved aside and a link to the player's folder put in its place.
  bool swapped = false;
  quarvelle::testing::before_each_change([&] {
    if (std::exchange(swapped, true)) return;
    fs::rename(stale / "bundle", stale / "moved");
    fs::create_directory_symlink(mine, stale / "bundle");
  });
  quarvelle::testing::arm_crash_after(INT64_MAX);
  (void)remove_stale_work_folders(bundle_);
  quarvelle::testing::disarm();
  quarvelle::testing::before_each_change(nullptr);

  ASSERT_TRUE(swapped);
  EXPECT_EQ(snapshot(mine), theirs) << describe(snapshot(mine));
  EXPECT_FALSE(fs::is_symlink(stale / "bundle"));
  // The folder moved aside was emptied through its open descriptor.
  EXPECT_TRUE(fs::is_empty(stale / "moved"));
}

// One entry that cannot go (here a folder with a file system mounted on
// it) keeps only itself: everything else of the stale folder is removed,
// and nothing on the other file system is touched.
TEST_F(WorkFolderTest, AStaleFolderKeepsOnlyWhatCannotBeRemoved) {
  const fs::path stale = leave_stale("Ab12Cd");
  put_file(stale / "a-first" / "file", "x");
  put_file(stale / "zz-last" / "deep" / "file", "x");
  const fs::path pinned = stale / "bundle" / "locked";
  fs::create_directories(pinned);
  quarvelle::testing::TmpfsEnd end =
      quarvelle::testing::run_on_tmpfs(pinned, 1 << 20, [&]() -> std::string {
        put_file(pinned / "held", "on another file system");
        const size_t left = remove_stale_work_folders(bundle_);
        std::string wrong;
        // What stays: the mount point and the folders that lead to it.
        const quarvelle::testing::Tree expected = {
            {"bundle", {'d', 0755, ""}},
            {"bundle/locked", {'d', 0755, ""}},
            {"bundle/locked/held", {'f', 0644, "on another file system"}},
        };
        if (left != 1) wrong += "left " + std::to_string(left) + " entries, not 1; ";
        if (snapshot(stale) != expected) wrong += "stays:\n" + describe(snapshot(stale));
        return wrong;
      });
  if (!end.mounted) GTEST_SKIP() << end.text;
  EXPECT_EQ(end.text, "");
}

}  // namespace
}  // namespace launcher
