#include "quarvelle/src/engine/assembly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvelle/src/engine/download.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/testing/fake_store.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::FakeStore;
using testing::file_text;
using testing::make_chunk;
using testing::put_file;
using testing::random_bytes;
using testing::StoredChunk;
using testing::text_bytes;

constexpr uint64_t kMiB = 1048576;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file of the build made of the given pieces, with its chunks.
struct TestFile {
  FileEntry entry;
  std::vector<StoredChunk> chunks;
  std::string content;
};

TestFile make_file(std::string path, const std::vector<std::string>& pieces, bool exec,
                   bool compress = false) {
  TestFile f;
  f.entry.path = std::move(path);
  f.entry.exec = exec;
  for (const std::string& piece : pieces) {
    // Compressed where that makes the object smaller, as a publisher would.
    bool z = compress && testing::zstd_frame(piece).size() < piece.size();
    f.chunks.push_back(make_chunk(piece, z));
    f.entry.chunks.push_back(f.chunks.back().chunk);
    f.content += piece;
  }
  f.entry.size = f.content.size();
  f.entry.sha256 = sha256_hex(f.content);
  return f;
}

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override { make_staging(); }

  void make_staging() {
    ASSERT_TRUE(make_dirs(chunks_dir()).ok());
    ASSERT_TRUE(make_dirs(files_dir()).ok());
  }

  fs::path root() const { return tmp_.path(); }
  fs::path chunks_dir() const { return staging_chunks_dir(root()); }
  fs::path files_dir() const { return staging_files_dir(root()); }
  fs::path staged(const TestFile& f) const { return files_dir() / f.entry.path; }

  // Stages every file; every chunk is in the store.
  void use(std::vector<TestFile> files) {
    files_ = std::move(files);
    entries_.clear();
    plan_ = Plan{};
    for (size_t i = 0; i < files_.size(); ++i) {
      for (const StoredChunk& c : files_[i].chunks) store_.put(c);
      entries_.push_back(files_[i].entry);
      plan_.stage.push_back(i);
      plan_.stage_bytes += files_[i].entry.size;
    }
  }

  Status assemble() {
    reports_.clear();
    return assemble_files(
        root(), store_, entries_, plan_,
        [this](Progress p) {
          reports_.push_back(p);
          if (on_report_) on_report_(reports_.back());
        },
        cancel_);
  }

  void expect_assembled() {
    for (const TestFile& f : files_) {
      SCOPED_TRACE(f.entry.path);
      EXPECT_EQ(file_text(staged(f)), f.content);
      EXPECT_EQ(mode_of(staged(f)), f.entry.exec ? 0755u : 0644u);
    }
  }

  testing::TempDir tmp_;
  FakeStore store_;
  std::vector<TestFile> files_;
  std::vector<FileEntry> entries_;
  Plan plan_;
  std::vector<Progress> reports_;
  std::function<void(const Progress&)> on_report_;
  CancelFlag cancel_{false};
};

TEST_F(AssemblyTest, TakesEachChunkFromTheFirstSourceThatProvesIt) {
  const std::string staged_piece = random_bytes(1000, 1);
  const std::string local_piece = random_bytes(2000, 2);
  const std::string shared_piece = text_bytes(30000, 3);
  TestFile a = make_file("bin/game", {staged_piece, text_bytes(40000, 4), shared_piece}, true,
                         /*compress=*/true);
  TestFile b = make_file("data/sub/b.pak", {local_piece, shared_piece, random_bytes(10, 5)}, false);
  TestFile empty = make_file("empty.txt", {}, false);
  use({a, b, empty});
  put_file(chunks_dir() / a.chunks[0].chunk.id, staged_piece);
  const std::string installed = random_bytes(50, 6) + local_piece;
  put_file(root() / "old.pak", installed);
  plan_.local_chunks[b.chunks[0].chunk.id] = LocalChunk{root() / "old.pak", 50};

  ASSERT_TRUE(assemble().ok());

  expect_assembled();
  EXPECT_EQ(store_.requests(a.chunks[0].key), 0);
  EXPECT_EQ(store_.requests(b.chunks[0].key), 0);
  EXPECT_EQ(store_.requests(a.chunks[1].key), 1);
  EXPECT_EQ(store_.requests(a.chunks[2].key), 1);  // fetched once, reused from staging
  EXPECT_EQ(store_.requests(b.chunks[2].key), 1);
  EXPECT_TRUE(names_in(chunks_dir()).empty());
  EXPECT_EQ(file_text(root() / "old.pak"), installed);

  // One report per file in the scan, then one per chunk written.
  ASSERT_EQ(reports_.size(), 3u + 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports_[i],
              (Progress{Phase::kAssembling, 0, plan_.stage_bytes, i, 3, entries_[i].path}));
  }
  uint64_t done = 0;
  for (size_t i = 3; i < reports_.size(); ++i) {
    size_t file = i < 6 ? 0 : 1;
    done += entries_[file].chunks[(i - 3) % 3].size;
    EXPECT_EQ(reports_[i], (Progress{Phase::kAssembling, done, plan_.stage_bytes, file, 3,
                                     entries_[file].path}));
  }
  EXPECT_EQ(done, plan_.stage_bytes);
}

// A 12 MiB file of three 4 MiB chunks, left in staging in various states.
TEST_F(AssemblyTest, ResumesFromWhatAnEarlierRunLeft) {
  static const std::vector<std::string> pieces = {
      random_bytes(4 * kMiB, 11), random_bytes(4 * kMiB, 12), random_bytes(4 * kMiB, 13)};
  const TestFile f = make_file("Game.app/Contents/game.pak", pieces, true);
  std::string corrupt = f.content;
  corrupt[5 * kMiB] ^= 1;

  struct Case {
    const char* name;
    std::optional<std::string> left;  // the staged file, if any
    mode_t left_mode;
    uint64_t kept;
    std::vector<int> requests;  // per chunk
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, 0, 0, {1, 1, 1}},
      {"cut in the middle of a chunk", f.content.substr(0, 10 * kMiB), 0644, 8 * kMiB, {0, 0, 1}},
      {"corrupt second chunk", corrupt, 0644, 4 * kMiB, {0, 1, 1}},
      {"longer than its entry", f.content + "tail", 0644, 12 * kMiB, {0, 0, 0}},
      {"complete with the wrong mode", f.content, 0600, 12 * kMiB, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_dir(root()));
    make_staging();
    store_.clear();
    use({f});
    if (c.left) put_file(staged(f), *c.left, c.left_mode);

    ASSERT_TRUE(assemble().ok());

    expect_assembled();
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_[0].done, c.kept);
    // Nothing is written for a kept file: the scan's report is the only one.
    EXPECT_EQ(reports_.size(), 1 + (12 * kMiB - c.kept) / (4 * kMiB));
    EXPECT_EQ(reports_.back().done, 12 * kMiB);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(store_.requests(f.chunks[i].key), c.requests[i]);
  }
}

TEST_F(AssemblyTest, EmptyFilesAreCreatedOrCutToNothing) {
  TestFile missing = make_file("a/empty", {}, false);
  TestFile garbage = make_file("b/empty", {}, true);
  use({missing, garbage});
  put_file(staged(garbage), "left over");
  ASSERT_TRUE(assemble().ok());
  expect_assembled();
  EXPECT_EQ(fs::file_size(staged(missing)), 0u);
  EXPECT_EQ(fs::file_size(staged(garbage)), 0u);
}

TEST_F(AssemblyTest, CleanUpKeepsOnlyTheChunksStillToBeWritten) {
  const std::vector<std::string> pieces = {random_bytes(100, 1), random_bytes(100, 2),
                                           random_bytes(100, 3)};
  TestFile f = make_file("f.bin", pieces, false);
  use({f});
  put_file(staged(f), pieces[0]);                                 // keeps chunk 0
  put_file(chunks_dir() / f.chunks[0].chunk.id, pieces[0]);       // serves only the kept prefix
  put_file(chunks_dir() / f.chunks[1].chunk.id, pieces[1]);       // still needed
  put_file(chunks_dir() / (f.chunks[1].chunk.id + ".tmp"), "x");  // a write_atomic leftover
  put_file(chunks_dir() / sha256_hex("older plan"), "older plan");

  // Stop at the start of the building pass, just after the clean-up.
  on_report_ = [this](const Progress& p) {
    if (p.items_done + 1 == p.items_total) cancel_ = true;
  };
  Status st = assemble();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_EQ(names_in(chunks_dir()), std::vector<std::string>{f.chunks[1].chunk.id});
  EXPECT_EQ(file_text(staged(f)), pieces[0]);

  on_report_ = nullptr;
  cancel_ = false;
  ASSERT_TRUE(assemble().ok());
  expect_assembled();
  EXPECT_TRUE(names_in(chunks_dir()).empty());
  EXPECT_EQ(store_.requests(f.chunks[1].key), 0);
  EXPECT_EQ(store_.requests(f.chunks[2].key), 1);
}

TEST_F(AssemblyTest, StagedChunkWithWrongBytesIsIgnored) {
  for (bool installed_copy : {true, false}) {
    SCOPED_TRACE(installed_copy ? "taken from the installed file" : "fetched again");
    fs::remove_all(staging_dir(root()));
    make_staging();
    store_.clear();
    const std::string piece = random_bytes(500, 1);
    TestFile f = make_file("x.bin", {piece}, false);
    use({f});
    put_file(chunks_dir() / f.chunks[0].chunk.id, std::string(piece.size(), 'w'));
    if (installed_copy) {
      put_file(root() / "x.bin", piece);
      plan_.local_chunks[f.chunks[0].chunk.id] = LocalChunk{root() / "x.bin", 0};
    }
    ASSERT_TRUE(assemble().ok());
    expect_assembled();
    EXPECT_EQ(store_.requests(f.chunks[0].key), installed_copy ? 0 : 1);
    EXPECT_TRUE(names_in(chunks_dir()).empty());
  }
}

TEST_F(AssemblyTest, AnInstalledSourceThatNoLongerMatchesFallsThroughToTheStore) {
  const std::string piece = random_bytes(500, 1);
  TestFile f = make_file("x.bin", {piece}, false);
  use({f});
  put_file(root() / "x.bin", std::string(piece.size(), 'w'));
  plan_.local_chunks[f.chunks[0].chunk.id] = LocalChunk{root() / "x.bin", 0};
  plan_.local_chunks["unused"] = LocalChunk{root() / "gone.bin", 7};
  ASSERT_TRUE(assemble().ok());
  expect_assembled();
  EXPECT_EQ(store_.requests(f.chunks[0].key), 1);
}

TEST_F(AssemblyTest, FailuresAreAnswered) {
  const std::string piece = random_bytes(500, 1);
  {
    SCOPED_TRACE("the store still serves wrong bytes");
    TestFile f = make_file("x.bin", {piece}, false);
    use({f});
    store_.put(f.chunks[0].key, std::string(piece.size(), 'w'));
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::untrusted(f.chunks[0].key + " does not hash to its id"));
  }
  {
    SCOPED_TRACE("the store has no such chunk");
    store_.clear();
    TestFile f = make_file("x.bin", {random_bytes(10, 9)}, false);
    files_ = {f};
    entries_ = {f.entry};
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::not_found(f.chunks[0].key));
  }
  {
    SCOPED_TRACE("the manifest digest is wrong");
    TestFile f = make_file("d/y.bin", {piece}, true);
    f.entry.sha256 = sha256_hex("something else");
    use({f});
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              UpdateError::malformed("d/y.bin: assembled file does not match its manifest hash"));
    EXPECT_EQ(file_text(staged(f)), piece);  // stays in staging
  }
  {
    SCOPED_TRACE("a path that breaks the rules");
    TestFile f = make_file("../outside", {piece}, false);
    use({f});
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::kMalformed);
    EXPECT_FALSE(fs::exists(staging_dir(root()) / "outside"));
  }
}

// A failure of the drive names the staging path it concerns.
TEST_F(AssemblyTest, IoFailuresNameTheirPath) {
  const std::string piece = random_bytes(500, 2);
  TestFile nested = make_file("d/y.bin", {piece}, false);
  TestFile flat = make_file("x.bin", {piece}, false);
  const struct {
    const char* name;
    TestFile file;
    fs::path in_the_way;  // made before the assembly
    bool folder;
    std::string text;
  } cases[] = {
      {"a file where a folder goes", nested, files_dir() / "d", false,
       (files_dir() / "d").string() + ": " + os_error_text(EEXIST)},
      {"a folder where the file goes", flat, files_dir() / "x.bin/z", true,
       (files_dir() / "x.bin").string() + ": " + os_error_text(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_dir(root()));
    make_staging();
    use({c.file});
    if (c.folder) {
      fs::create_directories(c.in_the_way);
    } else {
      put_file(c.in_the_way, "in the way");
    }
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(st.error().text(), c.text);
  }
}

// The installed manifest that a repair reassembles from is not validated
// when read back: its chunks must not name files or sizes unchecked.
TEST_F(AssemblyTest, ChunksOfABadShapeAreRefusedBeforeAnyIsUsed) {
  const std::string id = sha256_hex("a");
  std::vector<Chunk> bad = {
      {"../../../../tmp/evil", 1, 1},
      {id.substr(0, 63) + "G", 1, 1},
      {id, 0, 0},
      {id, 5, 6},
      {id, 16777217, 1},
  };
  TestFile good = make_file("good.bin", {random_bytes(10, 1)}, false);
  for (const Chunk& c : bad) {
    SCOPED_TRACE(chunk_debug(c));
    TestFile f = make_file("bad.bin", {}, false);
    f.entry.chunks = {c};
    f.entry.size = c.size;
    use({good, f});
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::malformed("bad.bin: bad chunk " + chunk_debug(c)));
    EXPECT_EQ(store_.total_requests(), 0);
    EXPECT_TRUE(names_in(files_dir()).empty());
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(AssemblyTest, TwoStagedFilesUnderOnePathAreRefused) {
  TestFile a = make_file("Data/a.bin", {random_bytes(10, 1)}, false);
  TestFile b = make_file("data/A.BIN", {random_bytes(10, 2)}, false);
  use({a, b});
  Status st = assemble();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::malformed(
                            "path rules: data/A.BIN: same path as Data/a.bin ignoring case"));
  EXPECT_EQ(store_.total_requests(), 0);
  EXPECT_TRUE(names_in(files_dir()).empty());
}

TEST_F(AssemblyTest, CancelStopsAtTheNextFile) {
  TestFile a = make_file("a.bin", {random_bytes(100, 1), random_bytes(100, 2)}, false);
  TestFile b = make_file("b.bin", {random_bytes(100, 3)}, false);
  use({a, b});

  cancel_ = true;
  Status st = assemble();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_TRUE(names_in(files_dir()).empty());

  // Set during the first file of the building pass: that file finishes.
  cancel_ = false;
  on_report_ = [this](const Progress& p) {
    if (p.done > 0) cancel_ = true;
  };
  st = assemble();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_EQ(file_text(staged(a)), a.content);
  EXPECT_FALSE(fs::exists(staged(b)));
}

// Ends the process before each change of the drive in turn; the next run
// must always finish with the right files.
TEST_F(AssemblyTest, ACrashAtAnyChangeIsFinishedByTheNextRun) {
  const std::string staged_piece = random_bytes(300, 1);
  TestFile a = make_file("a/a.bin", {staged_piece, random_bytes(300, 2), text_bytes(5000, 3)}, true,
                         /*compress=*/true);
  TestFile b = make_file("b.bin", {text_bytes(5000, 3), random_bytes(70, 4)}, false);
  TestFile empty = make_file("e/empty", {}, false);

  bool finished = false;
  for (int64_t n = 0; n < 200 && !finished; ++n) {
    SCOPED_TRACE("crash before change " + std::to_string(n + 1));
    fs::remove_all(staging_dir(root()));
    make_staging();
    use({a, b, empty});
    put_file(chunks_dir() / a.chunks[0].chunk.id, staged_piece);

    testing::ChildEnd end = testing::run_in_child([&] {
      quarvelle::testing::arm_crash_after(n);
      Status st = assemble();
      quarvelle::testing::disarm();
      ::_exit(st.ok() ? 0 : 3);
    });
    if (!end.killed) {
      ASSERT_EQ(end.exit_code, 0);
      finished = true;
    }
    ASSERT_TRUE(assemble().ok());
    expect_assembled();
    EXPECT_TRUE(names_in(chunks_dir()).empty());
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quarvelle
