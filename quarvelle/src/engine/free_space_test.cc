/*
 * Checks the ancestor walk, both kinds of error and the saturating product against the real file
 * system, with /tmp as the existing folder.
 */
#include "quarvelle/src/engine/free_space.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace quarvelle {
namespace {

TEST(FreeSpaceTest, MissingLevelsMeasureTheNearestExistingAncestor) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs("/tmp", &vfs), 0);
  auto free = free_space("/tmp/qv-does-not-exist/either/game");
  ASSERT_TRUE(free.ok()) << free.error().text();
  // The volume is live; only check that the figure is of the right volume
  // and scale rather than equal.
  EXPECT_GT(*free, 0u);
  // Total blocks bound the available ones, however the volume changes between the two calls.
  EXPECT_LE(*free, saturating_mul(vfs.f_blocks, vfs.f_frsize));
}

TEST(FreeSpaceTest, RelativePathWithoutAnyExistingAncestorIsRefused) {
  // The walk tries the full path, its first folder, then the empty path, never the working
  // directory.
  auto free = free_space("qv-no-such-folder-anywhere/install");
  ASSERT_FALSE(free.ok());
  EXPECT_EQ(free.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(free.error().text(),
            "qv-no-such-folder-anywhere/install has no existing parent folder");
}

TEST(FreeSpaceTest, PathThatCannotBePassedToTheSystemIsIo) {
  // The explicit length 8 keeps the NUL and the "b" after it.
  auto free = free_space(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(free.ok());
  EXPECT_EQ(free.error().kind(), ErrorKind::kIo);
}

TEST(FreeSpaceTest, ProductSaturates) {
  EXPECT_EQ(saturating_mul(4096, 10), 40960u);
  // Wrapping would give UINT64_MAX - 3.
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 4), UINT64_MAX);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
}

}  // namespace
}  // namespace quarvelle
