// Test support for the update tests: a store folder with two published
// builds of a small game, the update as the host runs it (channel check,
// then apply), and the exact folder a finished install of a build must be.
//
// The two builds cover what an update meets: executables, an empty file,
// chunks shared within a file and between files, chunks stored raw and
// zstd-compressed; from build 1 to build 2 a changed file, a new file, a
// deleted file (in a folder of its own), a file whose executable flag
// changes and a file renamed in letter case only.
//
// Thread: a GameStore is used by one thread at a time.
#ifndef QUARVELLE_TESTING_GAME_STORE_H_
#define QUARVELLE_TESTING_GAME_STORE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/keys/trusted_keys.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle::testing {

// Chunk size of the game builds: small, so a file has several chunks.
inline constexpr uint64_t kGameChunkSize = 1024;
// The launcher version and install time every update test writes.
inline constexpr std::string_view kTestLauncherVersion = "0.2.1";
inline constexpr std::string_view kTestInstallTime = "2024-05-02T12:34:56.789Z";

// `n` bytes that do not compress (stored raw), different per seed.
std::string noise_bytes(size_t n, uint32_t seed);
// `n` bytes of text that compress well (stored zstd), different per seed.
std::string text_block(size_t n, uint32_t seed);

// Build "b1" and build "b2" of the small game (see the file comment).
BuildSpec game_build(int n);

// A store folder with both builds published; the "stable" pointer is
// written by point_to.
class GameStore {
 public:
  GameStore();

  const std::filesystem::path& dir() const { return dir_.path(); }
  const TrustedKeys& keys() const { return keys_; }
  Publisher& publisher() { return pub_; }
  // Build 1 or 2 as published.
  const PublishedBuild& build(int n) const { return n == 1 ? b1_ : b2_; }
  // The "stable" pointer names build n with sequence number n.
  void point_to(int n);

  // Every distinct chunk key of build n.
  std::vector<std::string> chunk_keys(int n) const;

 private:
  TempDir dir_;
  Publisher pub_;
  TrustedKeys keys_;
  PublishedBuild b1_;
  PublishedBuild b2_;
};

// A store that passes every fetch on to another one and counts them by key.
// `before_fetch`, when set, runs at the start of every fetch.
class CountingStore final : public Store {
 public:
  explicit CountingStore(const Store& inner) : inner_(inner) {}

  size_t count(const std::string& key) const;
  // Fetches of keys that begin with "ue5/chunks/".
  size_t chunk_fetches() const;
  size_t total() const;
  // The most fetches any one chunk key had.
  size_t most_fetches_of_a_chunk() const;
  void reset();

  std::function<void(std::string_view key)> before_fetch;
  std::string describe() const override { return inner_.describe(); }

 protected:
  Result<std::string> fetch_object(std::string_view key,
                                   std::optional<FetchLimit> limit) const override;

 private:
  const Store& inner_;
  mutable std::mutex mu_;
  mutable std::map<std::string, size_t> counts_;  // guarded by mu_
};

// Hooks with the fixed install time kTestInstallTime and no game running.
ApplyHooks test_hooks();

// A wait for the install folder on a clock of its own: each sleep moves the
// clock on by the time asked, at once, then calls `on_sleep` with the number
// of sleeps so far (it may let the holder go, or set a cancel flag). Checks
// that no sleep is longer than one look's pause.
class FakeLockWait {
 public:
  // Waits made with this object share its clock and counts.
  FolderLockWait wait(std::chrono::milliseconds limit = kFolderLockWait);

  int sleeps = 0;
  std::chrono::milliseconds slept{0};
  std::function<void(int sleeps)> on_sleep;

 private:
  std::chrono::steady_clock::time_point now_{};
};
ApplyOptions test_options(uint64_t workers = 1);

// One update as the host runs it: check_channel("stable") on `root`, then
// apply_update with the check's plan. Answers the check's result.
Result<CheckResult> check_and_apply(const Store& store, const TrustedKeys& keys,
                                    const std::filesystem::path& root,
                                    const ApplyOptions& options = test_options(),
                                    const ApplyHooks& hooks = test_hooks(),
                                    const ProgressFn& progress = {},
                                    const CancelFlag* cancel = nullptr);

// The folder as a finished install of `build` (made from `spec`) leaves it:
// every game file with its bytes and mode (0755 or 0644), every folder (0777
// less the mask), .brackenhue with installed.json (channel "stable", `seq`,
// `installed_at`, kTestLauncherVersion) and manifest.json.gz (0666 less the
// mask); nothing else.
Tree install_tree(const BuildSpec& spec, const PublishedBuild& build, uint64_t seq,
                  std::string_view installed_at = kTestInstallTime);
// The same for build n of a GameStore, at sequence number n.
Tree install_tree(const GameStore& store, int n);

// Whether two trees are equal; on failure both are described.
::testing::AssertionResult same_tree(const Tree& got, const Tree& want);

// `tree` without the entries under .brackenhue/staging (the folder itself
// included).
Tree without_staging(Tree tree);

}  // namespace quarvelle::testing

#endif  // QUARVELLE_TESTING_GAME_STORE_H_
