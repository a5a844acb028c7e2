// Work folders beside a bundle in a temporary folder: made locked and
// noted, removed whole, and the clean-up of those left behind, which keeps
// every folder an install still holds, everything that is not a work
// folder, every folder that is not the running user's own and, where
// others may rename entries, every folder the launcher did not note
// (tried with a second user where the test may change users); it never
// follows a link swapped in while it works (made at a known point through
// the seam of fs_ops_testing.h), never enters a mount, empties the
// player's own read-only folders and leaves only what cannot be removed.
#include "launcher/src/self_update/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::snapshot;
using quarvelle::testing::TempDir;

const std::string kPrefix = ".brackenhue-launcher.update-";
// A second user on the machine.
constexpr uid_t kOtherUser = 65534;  // nobody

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
  WorkFolderTest()
      : app_(tmp_.path() / "app"),
        bundle_(app_ / "brackenhue-launcher"),
        notes_(work_folder_notes(tmp_.path() / "config")) {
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
  fs::path notes_;
};

TEST_F(WorkFolderTest, IsMadeBesideTheBundleLockedAndRemovedWithAllItHolds) {
  fs::path path;
  {
    auto work = WorkFolder::make(bundle_, notes_);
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
  auto live = WorkFolder::make(bundle_, notes_);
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
  EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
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
  EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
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
  auto held = WorkFolder::make(bundle_, notes_);
  ASSERT_TRUE(held.ok()) << held.error();

  EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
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
  (void)remove_stale_work_folders(bundle_, notes_);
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
        const size_t left = remove_stale_work_folders(bundle_, notes_);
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

// The folders a noted work folder is looked up by.
std::vector<std::string> notes_in(const fs::path& notes) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(notes, ec)) names.push_back(e.path().filename());
  return names;
}

// Where the folder beside the bundle lets others rename its entries, a
// folder of the work-folder shape goes only when an install noted it; a
// work folder the launcher made and left (the install killed, here right
// after making it) goes everywhere, and its note with it. In a private or
// sticky folder owner and mode still prove it.
TEST_F(WorkFolderTest, WhereOthersMayRenameEntriesOnlyNotedWorkFoldersGo) {
  struct Case {
    std::string name;
    mode_t mode;  // of the folder beside the bundle
    bool shared;
  };
  const std::vector<Case> cases = {
      {"private", 0755, false},
      {"sticky, open to all", 01777, false},
      {"open to all", 0777, true},
      {"open to its group, set-group-ID", 02775, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    put_file(bundle_ / "brackenhue", "#!/bin/sh\n", 0755);
    ASSERT_EQ(chmod(app_.c_str(), c.mode), 0);
    // An install killed once its work folder was made and filled.
    quarvelle::testing::ChildEnd killed = quarvelle::testing::run_in_child([&] {
      auto work = WorkFolder::make(bundle_, notes_);
      if (!work.ok()) _exit(1);
      put_file(work->path() / "bundle" / "brackenhue", "#!/bin/sh\n", 0755);
      kill(getpid(), SIGKILL);
    });
    ASSERT_TRUE(killed.killed);
    ASSERT_EQ(notes_in(notes_).size(), 1u);
    fs::path left;
    for (const auto& e : fs::directory_iterator(app_)) {
      if (e.path().filename().string().rfind(kPrefix, 0) == 0) left = e.path();
    }
    ASSERT_FALSE(left.empty());
    // The player's own folder of that shape, which no install noted.
    const fs::path unnoted = leave_stale("Diary1");

    EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(fs::exists(unnoted), c.shared);
    EXPECT_TRUE(notes_in(notes_).empty()) << "the note of a removed folder is forgotten";
  }
}

// A note whose folder went some other way (removed by hand) is forgotten
// at the next clean-up; a note of a folder still there is kept.
TEST_F(WorkFolderTest, ANoteIsForgottenOnceItsFolderIsGone) {
  auto held = WorkFolder::make(bundle_, notes_);
  ASSERT_TRUE(held.ok()) << held.error();
  quarvelle::testing::ChildEnd killed = quarvelle::testing::run_in_child([&] {
    auto work = WorkFolder::make(bundle_, notes_);
    if (work.ok()) kill(getpid(), SIGKILL);
  });
  ASSERT_TRUE(killed.killed);
  ASSERT_EQ(notes_in(notes_).size(), 2u);
  for (const auto& e : fs::directory_iterator(app_)) {
    if (e.path() != held->path() && e.path() != bundle_) fs::remove_all(e.path());
  }
  // Another launcher's notes (of another folder) are not this one's to
  // forget; neither is what is no note at all.
  put_file(notes_ / "1-2-3-4-5", "");
  put_file(notes_ / "not a note", "");
  EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
  std::vector<std::string> notes = notes_in(notes_);
  std::sort(notes.begin(), notes.end());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "1-2-3-4-5");
  EXPECT_EQ(notes[2], "not a note");
  EXPECT_TRUE(fs::exists(held->path()));
}

// A second user who may rename entries of the folder beside the bundle
// gives the player's own private folder a work folder's name: the
// player's next start keeps it, with all it holds.
TEST_F(WorkFolderTest, AnotherUsersRenameOfThePlayersFolderIsNotTakenForAWorkFolder) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);  // the other user may pass
  ASSERT_EQ(chmod(app_.c_str(), 0777), 0);
  const fs::path diary = app_ / "diary";
  put_file(diary / "entry", "dear diary");
  ASSERT_EQ(chmod(diary.c_str(), 0700), 0);
  const fs::path renamed = app_ / (kPrefix + "Diary1");
  quarvelle::testing::UserEnd end = quarvelle::testing::run_as_user(kOtherUser, [&] {
    return rename(diary.c_str(), renamed.c_str()) == 0 ? std::string()
                                                       : std::string(std::strerror(errno));
  });
  if (!end.ran) GTEST_SKIP() << "a second user is needed: " << end.text;
  ASSERT_EQ(end.text, "");

  EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
  EXPECT_EQ(file_text(renamed / "entry"), "dear diary");
}

// An old bundle installed by hand may hold folders its owner may not write
// (licenses/ at 0555) or even read: they are the player's own, so they are
// opened up and emptied, and the whole work folder goes. The removal runs
// with the player's rights (root's would pass over the modes).
TEST_F(WorkFolderTest, TheOldBundlesReadOnlyFoldersGoToo) {
  const fs::path stale = leave_stale("Ab12Cd");
  put_file(stale / "bundle" / "closed" / "inside", "x");
  put_file(stale / "bundle" / "licenses" / "deep" / "OFL.txt", "licence");
  for (const auto& [dir, mode] :
       std::vector<std::pair<fs::path, mode_t>>{{stale / "bundle" / "licenses" / "deep", 0555},
                                                {stale / "bundle" / "licenses", 0555},
                                                {stale / "bundle" / "closed", 0},
                                                {stale / "bundle", 0500}}) {
    ASSERT_EQ(chmod(dir.c_str(), mode), 0) << dir;
  }
  auto remove = [&] {
    const size_t left = remove_stale_work_folders(bundle_, notes_);
    std::string wrong;
    if (left != 0) wrong += std::to_string(left) + " entries left; ";
    if (fs::exists(stale)) wrong += "stays:\n" + describe(snapshot(stale));
    return wrong;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(remove(), "");
    return;
  }
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  quarvelle::testing::give_tree_to(app_, kOtherUser);
  quarvelle::testing::UserEnd end = quarvelle::testing::run_as_user(kOtherUser, remove);
  ASSERT_TRUE(end.ran) << end.text;
  EXPECT_EQ(end.text, "");
}

// A folder of the same file system bound on a folder inside a stale work
// folder (same device, another mount) is not entered: what it shows stays
// where it really lies.
TEST_F(WorkFolderTest, ABindMountInsideAStaleFolderIsNotEntered) {
  const fs::path stale = leave_stale("Ab12Cd");
  const fs::path mine = tmp_.path() / "player";
  put_file(mine / "saves" / "slot1", "the player's own");
  const quarvelle::testing::Tree theirs = snapshot(mine);
  const fs::path pinned = stale / "bundle" / "pinned";
  fs::create_directories(pinned);
  quarvelle::testing::MountEnd end =
      quarvelle::testing::run_on_bind_mount(mine, pinned, [&]() -> std::string {
        const size_t left = remove_stale_work_folders(bundle_, notes_);
        std::string wrong;
        if (left != 1) wrong += "left " + std::to_string(left) + " entries, not 1; ";
        if (snapshot(mine) != theirs)
          wrong += "the player's folder now:\n" + describe(snapshot(mine));
        return wrong;
      });
  if (!end.mounted) GTEST_SKIP() << end.text;
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(snapshot(mine), theirs);
}

// A folder of the same file system bound on a stale work folder itself
// (the work folder is then a mount point showing another folder) is no
// folder an install made: what it shows stays where it really lies.
TEST_F(WorkFolderTest, AFolderBoundOnAStaleFolderIsNotEmptied) {
  const fs::path stale = leave_stale("Ab12Cd");
  const fs::path mine = tmp_.path() / "player";
  put_file(mine / "saves" / "slot1", "the player's own");
  ASSERT_EQ(chmod(mine.c_str(), 0700), 0);  // a work folder's mode
  const quarvelle::testing::Tree theirs = snapshot(mine);
  quarvelle::testing::MountEnd end =
      quarvelle::testing::run_on_bind_mount(mine, stale, [&]() -> std::string {
        (void)remove_stale_work_folders(bundle_, notes_);
        if (snapshot(mine) != theirs)
          return "the player's folder now:\n" + describe(snapshot(mine));
        return "";
      });
  if (!end.mounted) GTEST_SKIP() << end.text;
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(snapshot(mine), theirs);
}

}  // namespace
}  // namespace launcher
