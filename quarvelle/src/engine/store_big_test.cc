// Objects at the 256 MiB limit. Kept apart from the other store tests
// because moving and checking that much memory is slow under the
// sanitizers; the code paths are the same as for small objects.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/store.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {

void PrintTo(const UpdateError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using testkit::HttpTestServer;
using testkit::pattern_byte;
using testkit::Reply;

TEST(StoreBigTest, HttpBodyAtTheLimitIsAcceptedAndOneByteMoreRefused) {
  HttpTestServer server;
  Reply at_limit;
  at_limit.generated_size = kMaxStoreObject;
  at_limit.piece_size = 1 << 20;
  server.script("/big", at_limit);
  // No announced length: the refusal comes from the bytes received. A second
  // answer waits behind the refused one: a retry would get it.
  Reply over = at_limit;
  over.generated_size = kMaxStoreObject + 1;
  over.chunked = true;
  server.script("/over", over);
  server.script("/over", Reply::with_body("a retry"));

  int waits = 0;
  HttpStoreOptions options;
  options.sleep = [&waits](std::chrono::seconds) { ++waits; };
  auto store = open_store(server.url(), "agent", options);
  ASSERT_TRUE(store.ok());

  auto got = (*store)->fetch("big");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), kMaxStoreObject);
  bool same = true;
  for (uint64_t i = 0; i < kMaxStoreObject; i += 4093) same = same && (*got)[i] == pattern_byte(i);
  EXPECT_TRUE(same && got->back() == pattern_byte(kMaxStoreObject - 1));
  got = std::string();

  auto refused = (*store)->fetch("over");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), UpdateError::untrusted("over is larger than any store object"));
  EXPECT_EQ(server.count("/over"), 1u);
  EXPECT_EQ(waits, 0);
}

TEST(StoreBigTest, FolderStoreHasNoCapOfItsOwn) {
  testing::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  { std::ofstream f(root / "big", std::ios::binary); }
  std::filesystem::resize_file(root / "big", kMaxStoreObject + 1);
  auto got = DirStore(root.string()).fetch("big");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), kMaxStoreObject + 1);
}

}  // namespace
}  // namespace quarvelle
