#include "quarvelle/src/engine/staging_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::snapshot;
using testing::Tree;

// An install folder and, beside it, a folder that is not the engine's, which
// links in staging point to.
class StagingCleanupTest : public ::testing::Test {
 protected:
  StagingCleanupTest() { put_file(outside_ / "keep.txt", "not ours"); }
  ~StagingCleanupTest() override {
    EXPECT_EQ(testing::file_text(outside_ / "keep.txt"), "not ours");
  }

  testing::TempDir tmp_;
  const fs::path root_ = tmp_.path() / "game";
  const fs::path outside_ = tmp_.path() / "outside";
};

// Staging left by an update of another layout: what fits the new plan
// stays for resuming, everything else goes, and links are not followed.
TEST_F(StagingCleanupTest, KeepsOnlyWhatFitsThePlan) {
  const fs::path files_dir = staging_files_dir(root_);

  put_file(files_dir / "keep/a.bin", "partial a");       // a staged file: kept
  put_file(files_dir / "flip/x.bin", "old layout");      // folder where the file flip goes
  put_file(files_dir / "swap", "old layout");            // file where the folder swap goes
  put_file(files_dir / "stray.bin", "not in the plan");  // a file the plan does not build
  put_file(files_dir / "keep/b.bin/c", "x");             // folder where the file keep/b.bin goes
  fs::create_directories(files_dir / "old/empty");       // folders the plan does not use
  fs::create_directories(files_dir / "deep/er");         // a folder the plan needs: kept
  fs::create_directory_symlink(outside_, files_dir / "link");
  put_file(staging_chunks_dir(root_) / "abc", "a chunk");  // not staging/files: untouched

  std::vector<FileEntry> files(5);
  files[0].path = "keep/a.bin";
  files[1].path = "keep/b.bin";
  files[2].path = "flip";
  files[3].path = "swap/inner.bin";
  files[4].path = "deep/er/est.bin";
  Plan plan;
  plan.stage = {0, 1, 2, 3, 4};

  ASSERT_TRUE(clear_staging_conflicts(root_, files, plan).ok());
  Tree got = snapshot(files_dir);
  Tree want = {
      {"deep", {'d', testing::mode_of(files_dir / "deep"), ""}},
      {"deep/er", {'d', testing::mode_of(files_dir / "deep/er"), ""}},
      {"keep", {'d', testing::mode_of(files_dir / "keep"), ""}},
      {"keep/a.bin", {'f', 0644, "partial a"}},
  };
  EXPECT_EQ(got, want) << testing::describe(got);
  EXPECT_EQ(testing::file_text(staging_chunks_dir(root_) / "abc"), "a chunk");

  // Nothing staged at all is nothing to clean.
  EXPECT_TRUE(clear_staging_conflicts(tmp_.path() / "none", files, plan).ok());
}

// What a resume needs stays: regular chunk files (also leftover temporary
// ones, which the assembly clears) and everything in staging/files; what
// is of the wrong type goes, and a link is removed, not followed.
TEST_F(StagingCleanupTest, MakeStagingKeepsWhatAResumeNeeds) {
  const fs::path staging = staging_dir(root_);
  const std::string id(64, 'c');
  put_file(staging / "chunks" / id, "a chunk");
  put_file(staging / "chunks" / (id + ".tmp"), "half a chunk");
  put_file(staging / "chunks" / std::string(64, 'd') / "x", "a folder");
  fs::create_directory_symlink(outside_, staging / "chunks" / std::string(64, 'e'));
  put_file(staging / "files" / "a/b.bin", "partial");
  put_file(staging / "manifest.json.gz", "an old staged manifest");
  fs::create_directories(staging / "stray");

  ASSERT_TRUE(make_staging(root_).ok());
  Tree got = snapshot(staging);
  const mode_t dir = testing::mode_of(staging / "files/a");
  Tree want = {
      {"chunks", {'d', testing::mode_of(staging / "chunks"), ""}},
      {"chunks/" + id, {'f', 0644, "a chunk"}},
      {"chunks/" + id + ".tmp", {'f', 0644, "half a chunk"}},
      {"files", {'d', testing::mode_of(staging / "files"), ""}},
      {"files/a", {'d', dir, ""}},
      {"files/a/b.bin", {'f', 0644, "partial"}},
  };
  EXPECT_EQ(got, want) << testing::describe(got);

  // Nothing there yet: both folders are made.
  const fs::path fresh = tmp_.path() / "fresh";
  ASSERT_TRUE(make_staging(fresh).ok());
  EXPECT_TRUE(fs::is_directory(staging_chunks_dir(fresh)));
  EXPECT_TRUE(fs::is_directory(staging_files_dir(fresh)));
}

}  // namespace
}  // namespace quarvelle
