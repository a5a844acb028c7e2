/*
 * Checks digests and progress calls on real files in a temporary folder: a sparse one big enough
 * for several reports, an empty one, one longer than a read block, and a missing one.
 */
#include "quarvelle/src/engine/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvelle/src/keys/digest.h"
#include "quarvelle/testing/fake_store.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::text_bytes;

constexpr uint64_t kMiB = 1048576;

TEST(Sha256FileTest, ReportsEverySixtyFourMiBAndAtTheEnd) {
  testing::TempDir tmp;
  const fs::path big = tmp.path() / "big";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 200 * kMiB), 0);  // sparse: reads give zeros
    ::close(fd);
  }
  std::vector<uint64_t> calls;
  ASSERT_TRUE(sha256_file(big, [&](uint64_t n) { calls.push_back(n); }).ok());
  // With full 8 MiB reads the eighth reaches 64 MiB; the 8 MiB left after 192 fall short of a
  // step, so 200 comes from the call after the loop.
  EXPECT_EQ(calls, (std::vector<uint64_t>{64 * kMiB, 128 * kMiB, 192 * kMiB, 200 * kMiB}));

  const fs::path empty = tmp.path() / "empty";
  put_file(empty, "");
  calls.clear();
  Result<std::string> digest = sha256_file(empty, [&](uint64_t n) { calls.push_back(n); });
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(calls, std::vector<uint64_t>{0});

  // Takes a full block and then 1 MiB + 5 bytes: hashing stale bytes left in the buffer would
  // change the digest.
  const std::string text = text_bytes(9 * kMiB + 5, 1);
  put_file(tmp.path() / "text", text);
  digest = sha256_file(tmp.path() / "text", nullptr);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256_hex(text));

  digest = sha256_file(tmp.path() / "missing", nullptr);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(), UpdateError::io(ENOENT));
}

}  // namespace
}  // namespace quarvelle
