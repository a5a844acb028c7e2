/*
 * Makes the contents of two game builds from fixed seeds, publishes them into a temporary store,
 * and works out the exact tree an install of either must leave. A test calls point_to to choose
 * the build on offer, runs check_and_apply on a folder, and compares its snapshot with
 * install_tree through same_tree. The comparison is exact to the byte and mode, so the install
 * time and launcher version are fixed as well. CountingStore and FakeLockWait stand between the
 * engine and its store or clock to record what it does.
 */
#include "quarvelle/testing/game_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "game store: %s\n", why.c_str());
  std::abort();
}

mode_t current_umask() {
  // The mask can be read only by setting it, so it is 0 for a moment; no other thread should
  // create files meanwhile.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

std::string noise_bytes(size_t n, uint32_t seed) {
  // xorshift32: no short period, and zstd finds nothing to squeeze.
  uint32_t x = seed * 2654435761u + 1;
  std::string out(n, '\0');
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string text_block(size_t n, uint32_t seed) {
  std::string out;
  for (int line = 0; out.size() < n; ++line) {
    out += "seed " + std::to_string(seed) + " line " + std::to_string(line) +
           ": the quick brown fox jumps over the lazy dog\n";
  }
  // Whole lines are added until there are at least n bytes, then the last is cut to fit.
  out.resize(n);
  return out;
}

BuildSpec game_build(int n) {
  const std::string x = text_block(1024, 1);  // one whole chunk, used three times in build 1
  BuildSpec s;
  s.build_id = n == 1 ? "b1" : "b2";
  s.chunk_size = kGameChunkSize;
  s.launch_path = "Game.app";
  const std::string readme = text_block(600, 4);
  const std::string helper = "#!/bin/sh\necho helper\n";
  if (n == 1) {
    s.files = {
        {"Game.app/Contents/MacOS/Game",
         noise_bytes(1024, 10) + noise_bytes(1024, 11) + noise_bytes(452, 12),
         true,
         {}},
        {"Game.app/Contents/Resources/data.pak", x + x + text_block(700, 2), false, {}},
        {"Game.app/Contents/Resources/more.pak", x + text_block(300, 3), false, {}},
        {"Old/Stuff/legacy.dat", noise_bytes(1500, 20), false, {}},
        {"Readme.TXT", readme, false, {}},
        {"empty.txt", "", false, {}},
        {"tools/helper.sh", helper, false, {}},
    };
  } else {
    // Against build 1, the 2500-byte Game differs only in its middle 1024 bytes (seed 13 for 11),
    // more.pak keeps its first 1024 and gets a new tail, and data.pak is the same. readme.txt has
    // the bytes of Readme.TXT.
    s.files = {
        {"Game.app/Contents/MacOS/Game",
         noise_bytes(1024, 10) + noise_bytes(1024, 13) + noise_bytes(452, 12),
         true,
         {}},
        {"Game.app/Contents/Resources/data.pak", x + x + text_block(700, 2), false, {}},
        {"Game.app/Contents/Resources/more.pak", x + text_block(500, 5), false, {}},
        {"Game.app/Contents/Resources/new.pak", noise_bytes(1100, 21), false, {}},
        {"empty.txt", "", false, {}},
        {"readme.txt", readme, false, {}},
        {"tools/helper.sh", helper, true, {}},
    };
  }
  return s;
}

// pub_ is built on the path of dir_, so dir_ must stay declared before it; it is then also
// destroyed after it.
GameStore::GameStore() : pub_(dir_.path()) {
  auto keys = parse_trusted_keys(pub_.trusted_keys_json());
  if (!keys.ok()) die("trusted keys: " + keys.error());
  keys_ = std::move(keys).value();
  auto b1 = pub_.publish_build(game_build(1));
  auto b2 = pub_.publish_build(game_build(2));
  if (!b1.ok() || !b2.ok()) die("cannot publish the builds");
  b1_ = std::move(b1).value();
  b2_ = std::move(b2).value();
}

void GameStore::point_to(int n) {
  // The sequence number follows n, so pointing to 1 after 2 publishes a lower number than before.
  Status s = pub_.publish_pointer(
      build(n), pointer([n](PointerSpec& p) { p.seq = static_cast<uint64_t>(n); }));
  if (!s.ok()) die("cannot publish the pointer: " + s.error().text());
}

std::vector<std::string> GameStore::chunk_keys(int n) const {
  std::set<std::string> keys;
  for (const FileEntry& f : build(n).manifest.files) {
    for (const Chunk& c : f.chunks) keys.insert(chunk_store_key(c));
  }
  return {keys.begin(), keys.end()};
}

size_t CountingStore::count(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  // find, not [], since counts_ is mutable and a mere question would add an entry that was never
  // fetched.
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

size_t CountingStore::chunk_fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, c] : counts_) {
    if (key.rfind("ue5/chunks/", 0) == 0) n += c;
  }
  return n;
}

size_t CountingStore::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, c] : counts_) n += c;
  return n;
}

size_t CountingStore::most_fetches_of_a_chunk() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t most = 0;
  for (const auto& [key, c] : counts_) {
    if (key.rfind("ue5/chunks/", 0) == 0) most = std::max(most, c);
  }
  return most;
}

void CountingStore::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.clear();
}

Result<std::string> CountingStore::fetch_object(std::string_view key,
                                                std::optional<FetchLimit> limit) const {
  // Runs outside the lock, so the hook may call the counters without a deadlock; this fetch is not
  // counted yet. The lock is also released before the inner fetch, so fetches can overlap, and one
  // that fails still counts.
  if (before_fetch) before_fetch(key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[std::string(key)];
  }
  return limit ? inner_.fetch(key, *limit) : inner_.fetch(key);
}

ApplyHooks test_hooks() {
  ApplyHooks hooks;
  // Must stay the same instant as kTestInstallTime, which install_tree writes into the expected
  // installed.json as text.
  hooks.now = [] {
    // kTestInstallTime
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714653296789));
  };
  hooks.game_running = [](const fs::path&) { return false; };
  return hooks;
}

FolderLockWait FakeLockWait::wait(std::chrono::milliseconds limit) {
  FolderLockWait w;
  w.limit = limit;
  // The lambdas hold `this`, so the FakeLockWait must outlive the wait it hands out.
  w.now = [this] { return now_; };
  w.sleep = [this](std::chrono::milliseconds d) {
    // A sleep of zero would not move the clock, and a wait for the limit might never end.
    EXPECT_GT(d.count(), 0);
    EXPECT_LE(d, kFolderLockPoll);
    ++sleeps;
    slept += d;
    now_ += d;
    if (on_sleep) on_sleep(sleeps);
  };
  return w;
}

ApplyOptions test_options(uint64_t workers) {
  return ApplyOptions{std::string(kTestLauncherVersion), workers};
}

Result<CheckResult> check_and_apply(const Store& store, const TrustedKeys& keys,
                                    const fs::path& root, const ApplyOptions& options,
                                    const ApplyHooks& hooks, const ProgressFn& progress,
                                    const CancelFlag* cancel) {
  static const CancelFlag never{false};
  QV_ASSIGN_OR_RETURN(CheckResult r,
                      check_channel(store, keys, "stable", kTestLauncherVersion, root));
  // The target and the plan come from the same check, so what is applied is what that check found.
  UpdateTarget target{r.pointer.channel, r.manifest, r.manifest_bytes, r.pointer.seq};
  QV_TRY(apply_update(root, store, target, r.plan, options, progress, cancel ? *cancel : never,
                      hooks));
  return r;
}

Tree install_tree(const GameStore& store, int n) {
  return install_tree(game_build(n), store.build(n), static_cast<uint64_t>(n));
}

Tree install_tree(const BuildSpec& spec, const PublishedBuild& build, uint64_t seq,
                  std::string_view installed_at) {
  // With a umask of 022 folders come to 0755, and the state files below to 0644; game files do not
  // depend on the mask.
  const mode_t dir_mode = 0777 & ~current_umask();
  Tree tree;
  for (const SourceFile& f : spec.files) {
    tree[f.path] = TreeEntry{'f', static_cast<mode_t>(f.exec ? 0755 : 0644), f.bytes};
    // Climbs from the file to the top: Old/Stuff/legacy.dat adds Old/Stuff, then Old, and stops at
    // the empty parent. Paths must be relative, since the parent of "/" is "/" again.
    for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path()) {
      tree[p.generic_string()] = TreeEntry{'d', dir_mode, ""};
    }
  }
  Installed installed;
  installed.schema = std::string(kInstalledSchema);
  installed.channel = "stable";
  installed.platform = build.manifest.platform;
  installed.build_id = build.manifest.build_id;
  installed.seq = seq;
  installed.manifest_sha256 = build.manifest_sha256;
  installed.installed_at = std::string(installed_at);
  installed.launcher_version = std::string(kTestLauncherVersion);
  const mode_t file_mode = 0666 & ~current_umask();
  tree[".brackenhue"] = TreeEntry{'d', dir_mode, ""};
  tree[".brackenhue/installed.json"] = TreeEntry{'f', file_mode, write_installed_json(installed)};
  tree[".brackenhue/manifest.json.gz"] = TreeEntry{'f', file_mode, build.manifest_gzip};
  return tree;
}

::testing::AssertionResult same_tree(const Tree& got, const Tree& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the folder holds:\n"
                                       << describe(got) << "but should hold:\n"
                                       << describe(want);
}

Tree without_staging(Tree tree) {
  const std::string staging = std::string(kStateDirName) + "/" + std::string(kStagingDirName);
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& p = it->first;
    // The added "/" spares a sibling whose name merely begins like the staging folder's. Worked
    // out before the erase, because p refers to the key being erased.
    bool inside = p == staging || p.rfind(staging + "/", 0) == 0;
    it = inside ? tree.erase(it) : std::next(it);
  }
  return tree;
}

}  // namespace quarvelle::testing
