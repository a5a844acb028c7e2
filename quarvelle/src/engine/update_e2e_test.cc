// The engine end to end, as the host drives it: a store made by the test
// publisher, served as a folder and over HTTP on 127.0.0.1; a first install
// that is paused during its download and refused for one byte of space too
// few; an update to the next build; verify before and after damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class StoreKind { kFolder, kHttp };

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// StoreKind; without it a failure message would not name the store in words.
void PrintTo(StoreKind kind, std::ostream* os) {
  *os << (kind == StoreKind::kHttp ? "HTTP store" : "folder store");
}

// Runs each test body once per StoreKind against the same kind of published game. The tests work
// through store_ alone, and fetches() hides where the requests are counted.
class UpdateEndToEndTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Both branches leave store_ set, but only the HTTP one sets server_, which fetches() relies on
  // to tell them apart. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    if (GetParam() == StoreKind::kHttp) {
      server_ = std::make_unique<testkit::HttpTestServer>();
      server_->serve_directory(game_.dir());
      auto store = open_store(server_->url(), "brackenhue-launcher/0.2.1 (mac-arm64)");
      ASSERT_TRUE(store.ok()) << store.error().text();
      store_ = std::move(store).value();
    } else {
      auto store = open_store("file://" + game_.dir().string(), "unused");
      ASSERT_TRUE(store.ok());
      folder_ = std::move(store).value();
      // The wrapper gets *folder_ and not its ownership, so folder_ has to stay alive as long as
      // store_.
      store_ = std::make_unique<testing::CountingStore>(*folder_);
    }
  }

  // Requests the store got for `key` so far: as the server counted them, or
  // as they passed on to the folder.
  size_t fetches(const std::string& key) const {
    if (server_) return server_->count("/" + key);
    // The cast holds because SetUp puts a CountingStore into store_ whenever server_ is null; any
    // other type there would be undefined behaviour.
    return static_cast<const testing::CountingStore&>(*store_).count(key);
  }
  // Adds up requests, not distinct chunks: a chunk fetched twice adds 2, and a key that two builds
  // share counts for both.
  size_t chunk_fetches(int build) const {
    size_t n = 0;
    for (const std::string& key : game_.chunk_keys(build)) n += fetches(key);
    return n;
  }

  const fs::path& root() const { return root_.path(); }

  Result<CheckResult> check() {
    return check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root());
  }
  // Target and plan come from the same CheckResult because the plan refers to files by their index
  // in that manifest; a plan paired with another manifest would point at the wrong files.
  Status apply(const CheckResult& c, uint64_t workers, const ApplyHooks& hooks,
               const ProgressFn& progress = {}) {
    UpdateTarget target{c.pointer.channel, c.manifest, c.manifest_bytes, c.pointer.seq};
    return apply_update(root(), *store_, target, c.plan, testing::test_options(workers), progress,
                        cancel_, hooks);
  }

  // Uses a flag of its own, so a pause left in cancel_ cannot stop a verify.
  Result<std::vector<std::string>> verify() {
    std::atomic<bool> never{false};
    return verify_install(root(), {}, never);
  }

  // Members are destroyed in reverse order: store_ goes before the folder_ and server_ it reads
  // from, and game_, whose folder they serve, goes after them.
  testing::GameStore game_;
  std::unique_ptr<testkit::HttpTestServer> server_;
  std::unique_ptr<Store> folder_;
  std::unique_ptr<Store> store_;
  testing::TempDir root_;
  CancelFlag cancel_{false};
};

// The steps build on each other: they share one root, and the request counts run on from SetUp
// without a reset, so the later counts also cover the paused and the refused attempt.
TEST_P(UpdateEndToEndTest, InstallUpdateVerify) {
  game_.point_to(1);
  const std::vector<std::string> b1_chunks = game_.chunk_keys(1);
  ASSERT_EQ(b1_chunks.size(), 10u);
  size_t zstd = 0, raw = 0;
  for (const FileEntry& f : game_.build(1).manifest.files) {
    // A chunk stored in fewer bytes than its size counts as compressed; an equal stored size
    // counts as raw. The game must hold both, or the install would leave one form untried.
    for (const Chunk& k : f.chunks) (k.stored_size < k.size ? zstd : raw) += 1;
  }
  EXPECT_GT(zstd, 0u);
  EXPECT_GT(raw, 0u);

  // 1. A first install, paused as soon as one chunk has arrived.
  {
    auto c = check();
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->plan.download.size(), b1_chunks.size());
    // Sets the flag at the first download report. The worker count stays well below the ten
    // chunks, since that many workers could have requested them all before the flag is seen.
    auto s = apply(c.value(), 2, testing::test_hooks(), [&](Progress p) {
      if (p.phase == Phase::kDownloading) cancel_ = true;
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
    EXPECT_GT(chunk_fetches(1), 0u);
    EXPECT_LT(chunk_fetches(1), b1_chunks.size()) << "the pause did not stop the download";
    EXPECT_FALSE(fs::exists(root() / ".brackenhue/installed.json"));
    cancel_ = false;
  }

  // 2. Resumed with one byte of space too few, then with exactly enough.
  {
    auto c = check();
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_LT(c->plan.download.size(), b1_chunks.size()) << "the paused chunks are planned again";
    const uint64_t need = c->plan.need_bytes;
    ASSERT_GT(need, 0u);
    const size_t fetched = chunk_fetches(1);

    ApplyHooks short_by_one = testing::test_hooks();
    // Replaces the drive's real answer, so the limit is tested to the byte: if need were 1000, 999
    // must be refused and 1000 accepted.
    short_by_one.free_space = [need](const fs::path&) -> Result<uint64_t> { return need - 1; };
    auto s = apply(c.value(), 8, short_by_one);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kNoSpace);
    EXPECT_EQ(s.error().text(), "not enough free space: " + std::to_string(need) +
                                    " bytes needed, " + std::to_string(need - 1) + " available");
    EXPECT_EQ(chunk_fetches(1), fetched) << "nothing is fetched without the space for it";

    ApplyHooks just_enough = testing::test_hooks();
    just_enough.free_space = [need](const fs::path&) -> Result<uint64_t> { return need; };
    s = apply(c.value(), 8, just_enough);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), testing::install_tree(game_, 1)));
  // Exactly one request per chunk across pause, refusal and resume: 2 would mean that a chunk
  // already staged was thrown away, 0 that it was never asked for.
  for (const std::string& key : b1_chunks) EXPECT_EQ(fetches(key), 1u) << key;
  auto bad = verify();
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_THAT(*bad, IsEmpty());

  // 3. The next build: what build 1 already has is not fetched again.
  game_.point_to(2);
  {
    auto c = check();
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_FALSE(c->up_to_date);
    // Build 2 has a readme.txt, so this delete differs from a new file only in case. The tree
    // comparison below shows whether the new file survived it.
    EXPECT_THAT(c->plan.deletes, ElementsAre("Old/Stuff/legacy.dat", "Readme.TXT"));
    ASSERT_EQ(c->plan.chmod.size(), 1u);
    EXPECT_EQ(c->manifest.files[c->plan.chmod[0]].path, "tools/helper.sh");
    auto s = apply(c.value(), 8, testing::test_hooks());
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Exactly 1 since the start of the test also proves that the plan lists no chunk already
    // fetched for build 1.
    for (const Chunk& k : c->plan.download) EXPECT_EQ(fetches(chunk_store_key(k)), 1u);
  }
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root()), testing::install_tree(game_, 2)));
  // Covers the chunks outside the plan too: one fetched for build 1 stands at 1, and one that
  // never needed a request may stand at 0.
  for (const std::string& key : game_.chunk_keys(2)) EXPECT_LE(fetches(key), 1u) << key;
  auto up = check();
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(up->up_to_date);

  // 4. Verify finds nothing, then a changed byte and a cut-off file.
  bad = verify();
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_THAT(*bad, IsEmpty());
  const fs::path more = root() / "Game.app/Contents/Resources/more.pak";
  std::string bytes = testing::file_text(more);
  // Flips one bit and keeps the length, so a comparison of sizes alone would miss it; the cut
  // readme.txt below is the case where the length differs.
  bytes[1500] ^= 0x01;
  testing::put_file(more, bytes);
  fs::resize_file(root() / "readme.txt", 599);
  bad = verify();
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_THAT(*bad, ElementsAre("Game.app/Contents/Resources/more.pak", "readme.txt"));
}

INSTANTIATE_TEST_SUITE_P(Stores, UpdateEndToEndTest,
                         ::testing::Values(StoreKind::kFolder, StoreKind::kHttp),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           // Becomes part of the test name, where GoogleTest takes only letters,
                           // digits and underscores, so the PrintTo texts with their spaces would
                           // not do.
                           return info.param == StoreKind::kHttp ? "Http" : "Folder";
                         });

}  // namespace
}  // namespace quarvelle
