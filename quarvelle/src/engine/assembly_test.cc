#include "quarvelle/src/engine/assembly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarvelle/src/engine/download.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/workers_testing.h"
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
        root(), store_, entries_, plan_, workers_, spare_,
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

  // What a caller sees of a run that staged every file from nothing, on
  // any number of workers: one report per file scanned (nothing kept, the
  // files counted one by one), then one per chunk written, with bytes done
  // and files passed never going back, each file's reports adding up to its
  // size and the last one reaching the total.
  void expect_reports_of_a_fresh_run() const {
    const size_t n = entries_.size();
    size_t chunks = 0;
    for (const FileEntry& e : entries_) chunks += e.chunks.size();
    ASSERT_EQ(reports_.size(), n + chunks);
    std::map<std::string, uint64_t> written;
    for (size_t i = 0; i < reports_.size(); ++i) {
      const Progress& p = reports_[i];
      EXPECT_EQ(p.phase, Phase::kAssembling);
      EXPECT_EQ(p.total, plan_.stage_bytes);
      EXPECT_EQ(p.items_total, n);
      if (i < n) {
        EXPECT_EQ(p.done, 0u);
        EXPECT_EQ(p.items_done, i);
        continue;
      }
      const Progress& before = reports_[i - 1];
      written[p.detail] += p.done - before.done;
      EXPECT_GT(p.done, before.done);
      if (i > n) {
        EXPECT_GE(p.items_done, before.items_done);
      }
      EXPECT_LT(p.items_done, n);
    }
    for (const FileEntry& e : entries_) {
      if (!e.chunks.empty()) {
        EXPECT_EQ(written[e.path], e.size) << e.path;
      }
    }
    EXPECT_EQ(reports_.back().done, plan_.stage_bytes);
  }

  testing::TempDir tmp_;
  FakeStore store_;
  std::vector<TestFile> files_;
  std::vector<FileEntry> entries_;
  Plan plan_;
  std::vector<Progress> reports_;
  std::function<void(const Progress&)> on_report_;
  // Runs the assembly in a child killed before its n-th change of the
  // drive, for every n, each time followed by a whole run.
  void crash_at_any_change();
  CancelFlag cancel_{false};
  uint64_t workers_ = 1;
  uint64_t spare_ = kAmpleSpace;
};

TEST_F(AssemblyTest, TakesEachChunkFromTheFirstSourceThatProvesIt) {
  const std::string staged_piece = random_bytes(1000, 1);
  const std::string local_piece = random_bytes(2000, 2);
  const std::string shared_piece = text_bytes(30000, 3);
  TestFile a = make_file("bin/game", {staged_piece, text_bytes(40000, 4), shared_piece}, true,
                         /*compress=*/true);
  TestFile b = make_file("data/sub/b.pak", {local_piece, shared_piece, random_bytes(10, 5)}, false);
  TestFile empty = make_file("empty.txt", {}, false);
  const std::string installed = random_bytes(50, 6) + local_piece;

  for (uint64_t workers : {3, 1}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_ = workers;
    fs::remove_all(staging_dir(root()));
    make_staging();
    store_.clear();
    use({a, b, empty});
    put_file(chunks_dir() / a.chunks[0].chunk.id, staged_piece);
    put_file(root() / "old.pak", installed);
    plan_.local_chunks[b.chunks[0].chunk.id] = LocalChunk{root() / "old.pak", 50};

    ASSERT_TRUE(assemble().ok());

    expect_assembled();
    EXPECT_EQ(store_.requests(a.chunks[0].key), 0);
    EXPECT_EQ(store_.requests(b.chunks[0].key), 0);
    EXPECT_EQ(store_.requests(a.chunks[1].key), 1);
    // Needed by both files, maybe at once (each names it by its own store
    // key): fetched once, then taken from staging.
    EXPECT_EQ(store_.requests(a.chunks[2].key) + store_.requests(b.chunks[1].key), 1);
    EXPECT_EQ(store_.requests(b.chunks[2].key), 1);
    EXPECT_TRUE(names_in(chunks_dir()).empty());
    EXPECT_EQ(file_text(root() / "old.pak"), installed);
    expect_reports_of_a_fresh_run();
  }

  // With one worker the reports name the files in stage order, each with
  // its position.
  ASSERT_EQ(reports_.size(), 3u + 6u);
  uint64_t done = 0;
  for (size_t i = 3; i < reports_.size(); ++i) {
    size_t file = i < 6 ? 0 : 1;
    done += entries_[file].chunks[(i - 3) % 3].size;
    EXPECT_EQ(reports_[i], (Progress{Phase::kAssembling, done, plan_.stage_bytes, file, 3,
                                     entries_[file].path}));
  }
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
  std::vector<TestFile> files;
  for (uint32_t i = 0; i < 12; ++i) {
    files.push_back(make_file("f" + std::to_string(i) + ".bin",
                              {random_bytes(100, 2 * i + 1), random_bytes(100, 2 * i + 2)}, false));
  }
  for (uint64_t workers : {1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_ = workers;
    fs::remove_all(staging_dir(root()));
    make_staging();
    use(files);

    cancel_ = true;
    on_report_ = nullptr;
    Status st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::cancelled());
    EXPECT_TRUE(names_in(files_dir()).empty());

    // Set at the first chunk written: the files already taken are finished
    // (at most one per worker, as none can finish a file before that report
    // is over), and no other is started.
    cancel_ = false;
    on_report_ = [this](const Progress& p) {
      if (p.done > 0) cancel_ = true;
    };
    st = assemble();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::cancelled());
    size_t built = 0;
    for (const TestFile& f : files) {
      if (!fs::exists(staged(f))) continue;
      EXPECT_EQ(file_text(staged(f)), f.content) << f.entry.path;
      ++built;
    }
    EXPECT_GE(built, 1u);
    EXPECT_LE(built, workers);
    if (workers == 1) {
      EXPECT_TRUE(fs::exists(staged(files[0])));
    }

    // The next run builds the rest.
    cancel_ = false;
    on_report_ = nullptr;
    ASSERT_TRUE(assemble().ok());
    expect_assembled();
  }
}

// Many files with shared chunks from every source, on eight workers: each
// file is right, each chunk fetched at most once, and no chunk file is left.
TEST_F(AssemblyTest, ManyFilesOnManyWorkers) {
  std::vector<std::string> pool;
  for (uint32_t i = 0; i < 16; ++i) {
    pool.push_back(i % 2 ? text_bytes(20000 + 7 * i, i) : random_bytes(5000 + 3 * i, i));
  }
  std::vector<TestFile> files;
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<std::string> pieces;
    for (uint32_t k = 0; k < 1 + i % 5; ++k) pieces.push_back(pool[(i * 7 + k * 3) % pool.size()]);
    files.push_back(make_file("d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin",
                              pieces, i % 3 == 0, /*compress=*/true));
  }
  files.push_back(make_file("empty", {}, false));
  workers_ = 8;
  use(files);
  // Some chunks staged (one of them with wrong bytes), some in an installed
  // file.
  put_file(chunks_dir() / files[0].chunks[0].chunk.id, pool[0]);
  put_file(chunks_dir() / files[1].chunks[0].chunk.id, std::string(pool[7].size(), 'w'));
  put_file(root() / "old.bin", pool[4] + pool[5]);
  plan_.local_chunks[make_chunk(pool[4], false).chunk.id] = LocalChunk{root() / "old.bin", 0};
  plan_.local_chunks[make_chunk(pool[5], false).chunk.id] =
      LocalChunk{root() / "old.bin", pool[4].size()};

  ASSERT_TRUE(assemble().ok());

  expect_assembled();
  expect_reports_of_a_fresh_run();
  EXPECT_TRUE(names_in(chunks_dir()).empty());
  for (const TestFile& f : files) {
    for (const StoredChunk& c : f.chunks) EXPECT_LE(store_.requests(c.key), 1) << c.key;
  }
  EXPECT_EQ(store_.requests(files[0].chunks[0].key), 0);
}

// Without room beyond the plan's peak, eight workers build as the plan
// counts: one file after another in stage order, each chunk file removed
// right after its last write, so that at each chunk's report (made after
// its write, before its file may go) staging/chunks holds exactly the
// chunks still to be written and the one at hand. With just too little
// room for one worker and the remover thread, the same.
TEST_F(AssemblyTest, WithoutRoomToSpareChunkFilesGoAtTheirLastUseOneFileAfterAnother) {
  std::vector<std::string> pool;
  for (uint32_t i = 0; i < 6; ++i) pool.push_back(random_bytes(3000 + 100 * i, 40 + i));
  std::vector<TestFile> files;
  for (uint32_t i = 0; i < 10; ++i) {
    files.push_back(make_file("f" + std::to_string(i),
                              {pool[i % 6], pool[(i + 2) % 6], random_bytes(500, 60 + i)}, false));
  }
  // The writes in stage order, and after each one the chunks still to come.
  std::vector<std::pair<std::string, std::vector<std::string>>> writes;
  std::map<std::string, int> uses;
  for (const TestFile& f : files) {
    for (const StoredChunk& c : f.chunks) ++uses[c.chunk.id];
  }
  for (const TestFile& f : files) {
    for (const StoredChunk& c : f.chunks) {
      --uses[c.chunk.id];
      std::vector<std::string> left;
      for (const auto& [id, n] : uses) {
        if (n > 0 || id == c.chunk.id) left.push_back(id);
      }
      writes.emplace_back(f.entry.path, std::move(left));
    }
  }

  const uint64_t largest = 3500;
  for (uint64_t spare : {uint64_t{0}, 32 * kMiB + largest - 1}) {
    SCOPED_TRACE("spare " + std::to_string(spare));
    fs::remove_all(staging_dir(root()));
    make_staging();
    workers_ = 8;
    spare_ = spare;
    use(files);
    for (const TestFile& f : files) {
      for (const StoredChunk& c : f.chunks) put_file(chunks_dir() / c.chunk.id, c.object);
    }
    size_t written = 0;
    on_report_ = [&](const Progress& p) {
      if (p.done == 0) return;  // the scan
      ASSERT_LT(written, writes.size());
      EXPECT_EQ(p.detail, writes[written].first) << "write " << written;
      EXPECT_EQ(names_in(chunks_dir()), writes[written].second) << "write " << written;
      ++written;
    };
    ASSERT_TRUE(assemble().ok());
    EXPECT_EQ(written, writes.size());
    expect_assembled();
    EXPECT_TRUE(names_in(chunks_dir()).empty());
  }
}

// Of two failing files the one that failed first is the answer, and no file
// is taken after it.
TEST_F(AssemblyTest, TheFirstErrorWinsAndNoFileIsTakenAfterIt) {
  const std::string piece = random_bytes(10, 2);
  TestFile late = make_file("late.bin", {random_bytes(10, 1)}, false);
  TestFile wrong = make_file("wrong.bin", {piece}, false);
  wrong.entry.sha256 = sha256_hex("something else");
  std::vector<TestFile> files = {late, wrong};
  for (uint32_t i = 0; i < 10; ++i) {
    files.push_back(make_file("more" + std::to_string(i), {random_bytes(10, 10 + i)}, false));
  }
  workers_ = 2;
  use(files);
  put_file(chunks_dir() / wrong.chunks[0].chunk.id, piece);  // needs no fetch
  store_.fail(late.chunks[0].key, UpdateError::http(late.chunks[0].key, "down"));

  // The late file's fetch fails only once the other worker's error for the
  // wrong file is in place.
  const UpdateError wrong_error =
      UpdateError::malformed("wrong.bin: assembled file does not match its manifest hash");
  std::mutex mu;
  std::condition_variable cv;
  bool wrong_recorded = false;
  quarvelle::testing::RecordedErrorWatch watch([&](const UpdateError& error, bool) {
    if (error != wrong_error) return;
    std::lock_guard<std::mutex> lock(mu);
    wrong_recorded = true;
    cv.notify_all();
  });
  store_.on_fetch([&](std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return wrong_recorded; });
  });

  Status st = assemble();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), wrong_error);
  EXPECT_EQ(store_.total_requests(), 1);
  for (size_t i = 2; i < files.size(); ++i) EXPECT_FALSE(fs::exists(staged(files[i])));
}

// Every staged file goes to the drive before the assembly answers, also one
// an earlier run finished, which that run may have left unflushed: a second
// run over finished files only sets their modes and flushes each once.
TEST_F(AssemblyTest, FilesFoundCompleteAreFlushedAgain) {
  std::vector<TestFile> files;
  for (uint32_t i = 0; i < 5; ++i) {
    files.push_back(make_file("f" + std::to_string(i), {random_bytes(100, i)}, i % 2 == 0));
  }
  workers_ = 3;
  use(files);
  ASSERT_TRUE(assemble().ok());

  quarvelle::testing::arm_crash_after(INT64_MAX);
  Status st = assemble();
  const int64_t changes = quarvelle::testing::mutations_so_far();
  quarvelle::testing::disarm();
  ASSERT_TRUE(st.ok());
  expect_assembled();
  EXPECT_EQ(changes, 2 * static_cast<int64_t>(files.size()));
  EXPECT_EQ(store_.total_requests(), static_cast<int>(files.size()));
}

// Ends the process before each change of the drive in turn; the next run
// must always finish with the right files.
TEST_F(AssemblyTest, ACrashAtAnyChangeIsFinishedByTheNextRun) {
  for (uint64_t workers : {1, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_ = workers;
    crash_at_any_change();
  }
}

void AssemblyTest::crash_at_any_change() {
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
