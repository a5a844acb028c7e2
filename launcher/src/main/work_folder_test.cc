// Work folders beside a bundle in a temporary folder: made locked, removed
// whole, and the clean-up of those left behind, which keeps every folder an
// install still holds and everything that is not a work folder.
#include "launcher/src/main/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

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
  const fs::path stale = app_ / (kPrefix + "Ab12Cd");
  put_file(stale / "package.tar.gz", "old package");
  put_file(stale / "bundle" / "licenses" / "Jost-OFL.txt", "licence");
  const fs::path stale_empty = app_ / (kPrefix + "zzzzzz");
  fs::create_directories(stale_empty);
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
  remove_stale_work_folders(bundle_);
  EXPECT_EQ(snapshot(tmp_.path()), expected) << describe(snapshot(tmp_.path()));
  EXPECT_TRUE(is_locked(live->path()));
}

}  // namespace
}  // namespace launcher
