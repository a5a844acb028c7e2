#include "quarvelle/src/engine/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvelle/src/keys/digest.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kMiB;
using ::testing::UnorderedElementsAre;

// Planning looks at metadata only, so these tests describe files by their
// chunk lists and put files of the right length (zeros) on the drive.

// A chunk id made of one repeated hex digit; `stored` 0 means raw.
Chunk chunk(char id, uint64_t size, uint64_t stored = 0) {
  return Chunk{std::string(64, id), size, stored ? stored : size};
}

FileEntry entry(std::string path, std::vector<Chunk> chunks, bool exec = false, char digest = '0') {
  FileEntry f;
  f.path = std::move(path);
  for (const Chunk& c : chunks) f.size += c.size;
  f.sha256 = std::string(64, digest);
  f.exec = exec;
  f.chunks = std::move(chunks);
  return f;
}

class PlanTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return dir_.path(); }
  fs::path staging() const { return root() / ".brackenhue" / "staging"; }

  // A file of `size` zero bytes (sparse), its folders created.
  static void put_sized(const fs::path& path, uint64_t size) {
    testing::put_file(path, "");
    fs::resize_file(path, size);
  }

  // Records `files` as the installed build; with `on_disk` also puts each
  // file on the drive with its recorded length.
  void install(const std::vector<FileEntry>& files, bool on_disk = true) {
    Manifest m;
    m.schema = std::string(kManifestSchema);
    m.build_id = "old";
    m.platform = std::string(kPlatform);
    m.created_at = "2024-01-01T00:00:00Z";
    m.launch = Launch{"mac-app", files.empty() ? "x" : files[0].path};
    m.files = files;
    std::string gz = testing::gzip_bytes(testing::manifest_json(m));
    Installed rec;
    rec.schema = std::string(kInstalledSchema);
    rec.channel = "stable";
    rec.platform = std::string(kPlatform);
    rec.build_id = "old";
    rec.seq = 3;
    rec.manifest_sha256 = sha256_hex(gz);
    rec.installed_at = "2024-01-01T00:00:00.000Z";
    rec.launcher_version = "0.2.1";
    ASSERT_TRUE(testing::write_install_records(root(), rec, gz).ok());
    if (on_disk) {
      for (const FileEntry& f : files) put_sized(root() / f.path, f.size);
    }
  }

  Plan plan(const std::vector<FileEntry>& files,
            const std::unordered_set<std::string>& force = {}) {
    Result<Plan> p = plan_update(root(), files, force);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? std::move(p).value() : Plan{};
  }

 private:
  testing::TempDir dir_;
};

TEST_F(PlanTest, PeakCountsChunksUntilTheirLastUse) {
  // A = x then y, B = x; x 10 bytes, y 20: needed x, y, x.
  std::vector<FileEntry> files = {entry("A", {chunk('a', 10, 7), chunk('b', 20, 9)}),
                                  entry("B", {chunk('a', 10, 7)})};
  Plan p = plan(files);
  EXPECT_THAT(p.stage, ElementsAre(0, 1));
  EXPECT_EQ(p.stage_bytes, 40u);
  EXPECT_THAT(p.download, ElementsAre(chunk('a', 10, 7), chunk('b', 20, 9)));
  EXPECT_EQ(p.download_bytes, 16u);
  EXPECT_EQ(p.reuse_bytes, 0u);
  EXPECT_EQ(p.need_bytes, 60 + 64 * kMiB);
}

TEST_F(PlanTest, NothingInstalledStagesEverything) {
  std::vector<FileEntry> files = {entry("Game.app/Contents/MacOS/Game", {chunk('a', 5)}, true),
                                  entry("data/empty.txt", {}),
                                  entry("data/b.pak", {chunk('b', 8, 3), chunk('a', 5)})};
  Plan p = plan(files);
  EXPECT_THAT(p.stage, ElementsAre(0, 1, 2));
  EXPECT_EQ(p.stage_bytes, 18u);
  EXPECT_THAT(p.chmod, IsEmpty());
  EXPECT_THAT(p.deletes, IsEmpty());
  EXPECT_THAT(p.local_chunks, IsEmpty());
  EXPECT_THAT(p.download, ElementsAre(chunk('a', 5), chunk('b', 8, 3)));
  EXPECT_EQ(p.download_bytes, 8u);
}

TEST_F(PlanTest, IntactInstallOfTheSameBuildHasNothingToDo) {
  std::vector<FileEntry> files = {entry("a/b.bin", {chunk('a', 5), chunk('b', 6)}, true),
                                  entry("c.txt", {chunk('c', 7)}), entry("empty", {})};
  install(files);
  Plan p = plan(files);
  EXPECT_THAT(p.stage, IsEmpty());
  EXPECT_THAT(p.chmod, IsEmpty());
  EXPECT_THAT(p.deletes, IsEmpty());
  EXPECT_THAT(p.download, IsEmpty());
  EXPECT_EQ(p.download_bytes, 0u);
  EXPECT_EQ(p.stage_bytes, 0u);
  EXPECT_EQ(p.reuse_bytes, 0u);
  EXPECT_EQ(p.need_bytes, 0u);
  // Intact installed files are still listed as sources.
  ASSERT_TRUE(p.local_chunks.contains(std::string(64, 'b')));
  EXPECT_EQ(p.local_chunks.at(std::string(64, 'b')), (LocalChunk{root() / "a" / "b.bin", 5}));
}

TEST_F(PlanTest, ExecFlagChangeIsAChmodNotAStage) {
  install({entry("run", {chunk('a', 5)}, false), entry("lib", {chunk('b', 5)}, true)});
  Plan p = plan({entry("run", {chunk('a', 5)}, true), entry("lib", {chunk('b', 5)}, true)});
  EXPECT_THAT(p.stage, IsEmpty());
  EXPECT_THAT(p.chmod, ElementsAre(0));
  EXPECT_EQ(p.need_bytes, 0u);
}

TEST_F(PlanTest, ForcedFileIsStagedFromItsOwnChunks) {
  std::vector<FileEntry> files = {entry("a", {chunk('a', 5), chunk('b', 6)}),
                                  entry("b", {chunk('c', 7)})};
  install(files);
  Plan p = plan(files, {"a"});
  EXPECT_THAT(p.stage, ElementsAre(0));
  EXPECT_THAT(p.download, IsEmpty());
  EXPECT_EQ(p.reuse_bytes, 11u);
  EXPECT_EQ(p.local_chunks.at(std::string(64, 'a')), (LocalChunk{root() / "a", 0}));
  EXPECT_EQ(p.local_chunks.at(std::string(64, 'b')), (LocalChunk{root() / "a", 5}));
  // Local chunks are copied straight into the file: no chunk file to hold.
  EXPECT_EQ(p.need_bytes, 11 + 64 * kMiB);
}

TEST_F(PlanTest, FileOneByteShortIsNeitherKeptNorASource) {
  std::vector<FileEntry> files = {entry("a", {chunk('a', 5), chunk('b', 6)})};
  install(files, /*on_disk=*/false);
  put_sized(root() / "a", 10);
  Plan p = plan(files);
  EXPECT_THAT(p.stage, ElementsAre(0));
  EXPECT_THAT(p.local_chunks, IsEmpty());
  EXPECT_THAT(p.download, ElementsAre(chunk('a', 5), chunk('b', 6)));
}

TEST_F(PlanTest, PartlyBuiltFileKeepsOnlyWholeChunks) {
  // Three 4 MiB chunks; 5 MiB are built: the chunk ending at 8 MiB is only
  // partly there, so it and the next one are needed.
  std::vector<FileEntry> files = {
      entry("big.pak", {chunk('a', 4 * kMiB), chunk('b', 4 * kMiB), chunk('c', 4 * kMiB)})};
  put_sized(staging() / "files" / "big.pak", 5 * kMiB);
  Plan p = plan(files);
  EXPECT_THAT(p.download, ElementsAre(chunk('b', 4 * kMiB), chunk('c', 4 * kMiB)));
  EXPECT_EQ(p.stage_bytes, 12 * kMiB);
  // Both chunk files at once (8 MiB), then one at a time beside the growing
  // file: 8 + 4.
  EXPECT_EQ(p.need_bytes, 12 * kMiB + 64 * kMiB);
}

TEST_F(PlanTest, BuiltPrefixKeepsTheChunksWhollyInsideIt) {
  const std::vector<FileEntry> files = {entry("f", {chunk('a', 4), chunk('b', 4)})};
  struct Case {
    uint64_t built;  // length of staging/files/f
    std::vector<Chunk> download;
    uint64_t need;  // without the margin
  };
  const Case cases[] = {
      {0, {chunk('a', 4), chunk('b', 4)}, 12},
      {3, {chunk('a', 4), chunk('b', 4)}, 12},
      {4, {chunk('b', 4)}, 8},
      {7, {chunk('b', 4)}, 8},
      {8, {}, 0},                               // built whole: nothing needed
      {9, {chunk('a', 4), chunk('b', 4)}, 12},  // longer than the file: starts over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    put_sized(staging() / "files" / "f", c.built);
    Plan p = plan(files);
    EXPECT_EQ(p.download, c.download);
    EXPECT_THAT(p.stage, ElementsAre(0));
    EXPECT_EQ(p.need_bytes, c.need ? c.need + 64 * kMiB : 0);
  }
}

TEST_F(PlanTest, ChunkSharedByThreeFilesIsFetchedOnceAndHeldToItsLastUse) {
  std::vector<FileEntry> files = {entry("a", {chunk('a', 10, 4)}), entry("b", {chunk('a', 10, 4)}),
                                  entry("c", {chunk('a', 10, 4)})};
  Plan p = plan(files);
  EXPECT_THAT(p.download, ElementsAre(chunk('a', 10, 4)));
  EXPECT_EQ(p.download_bytes, 4u);
  // 10 for the chunk file until its third use, plus 30 of files.
  EXPECT_EQ(p.need_bytes, 40 + 64 * kMiB);
}

TEST_F(PlanTest, LocalChunkSharedByThreeFilesIsReusedOnce) {
  install({entry("src", {chunk('a', 10)})});
  std::vector<FileEntry> files = {entry("src", {chunk('a', 10)}), entry("a", {chunk('a', 10)}),
                                  entry("b", {chunk('a', 10)}), entry("c", {chunk('a', 10)})};
  Plan p = plan(files);
  EXPECT_THAT(p.stage, ElementsAre(1, 2, 3));
  EXPECT_THAT(p.download, IsEmpty());
  EXPECT_EQ(p.reuse_bytes, 10u);
  EXPECT_EQ(p.need_bytes, 30 + 64 * kMiB);
}

TEST_F(PlanTest, ChunkAlreadyInStagingIsNotDownloaded) {
  install({entry("old", {chunk('b', 6)})});
  put_sized(staging() / "chunks" / std::string(64, 'a'), 5);  // right length
  put_sized(staging() / "chunks" / std::string(64, 'b'), 6);  // also local
  put_sized(staging() / "chunks" / std::string(64, 'c'), 6);  // one byte short
  std::vector<FileEntry> files = {
      entry("f", {chunk('a', 5, 2), chunk('b', 6, 3), chunk('c', 7, 4)})};
  Plan p = plan(files);
  EXPECT_THAT(p.download, ElementsAre(chunk('c', 7, 4)));
  EXPECT_EQ(p.download_bytes, 4u);
  EXPECT_EQ(p.reuse_bytes, 6u);
  // 7 for the chunk file of c from the start; each use adds its size to the
  // file and frees the chunk's own file (b's too: it sits in staging): 7 + 7.
  EXPECT_EQ(p.need_bytes, 14 + 64 * kMiB);
}

TEST_F(PlanTest, CaseOnlyRenameDeletesTheOldNameAndStagesTheNew) {
  install({entry("Data/Level.pak", {chunk('a', 5)})});
  Plan p = plan({entry("data/level.pak", {chunk('a', 5)})});
  EXPECT_THAT(p.stage, ElementsAre(0));
  EXPECT_THAT(p.deletes, ElementsAre("Data/Level.pak"));
  EXPECT_EQ(p.reuse_bytes, 5u);
  EXPECT_THAT(p.download, IsEmpty());
}

TEST_F(PlanTest, DeletesAreSortedByBytes) {
  install({entry("b", {chunk('a', 1)}), entry("keep", {chunk('a', 1)}), entry("a/c", {}),
           entry("B", {chunk('a', 1)}), entry("_x", {})});
  Plan p = plan({entry("keep", {chunk('a', 1)})});
  EXPECT_THAT(p.deletes, ElementsAre("B", "_x", "a/c", "b"));
  EXPECT_THAT(p.stage, IsEmpty());
}

TEST_F(PlanTest, ChangedFileIsStagedAndSourcesFromTheOldOne) {
  // The old file holds chunk b at offset 5; the new one moves it first.
  install({entry("f", {chunk('a', 5), chunk('b', 6)}, false, '1')});
  Plan p = plan({entry("f", {chunk('b', 6), chunk('c', 3)}, false, '2')});
  EXPECT_THAT(p.stage, ElementsAre(0));
  EXPECT_EQ(p.local_chunks.at(std::string(64, 'b')), (LocalChunk{root() / "f", 5}));
  EXPECT_EQ(p.reuse_bytes, 6u);
  EXPECT_THAT(p.download, ElementsAre(chunk('c', 3)));
  EXPECT_THAT(p.deletes, IsEmpty());
}

TEST_F(PlanTest, PathRuleBreakStopsThePlan) {
  struct Case {
    const char* name;
    std::vector<FileEntry> installed;
    std::vector<FileEntry> files;
    std::string message;
  };
  std::vector<Case> cases = {
      {"installed path",
       {entry("../evil", {chunk('a', 1)})},
       {entry("a", {chunk('a', 1)})},
       "the build data is malformed: ../evil: empty, . or .. segment"},
      {"installed state folder",
       {entry(".Brackenhue/x", {})},
       {entry("a", {})},
       "the build data is malformed: .Brackenhue/x: reserved for the launcher state"},
      {"new path",
       {},
       {entry("a/CON.txt", {chunk('a', 1)})},
       "the build data is malformed: a/CON.txt: segment \"CON.txt\" is a Windows reserved name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / ".brackenhue");
    if (!c.installed.empty()) install(c.installed, /*on_disk=*/false);
    Result<Plan> p = plan_update(root(), c.files, {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(p.error().text(), c.message);
  }
}

TEST_F(PlanTest, BrokenInstallRecordStopsThePlan) {
  testing::put_file(root() / ".brackenhue" / "installed.json", "{");
  Result<Plan> p = plan_update(root(), {entry("a", {})}, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::kMalformed);
  EXPECT_THAT(p.error().text(), ::testing::HasSubstr("installed.json: "));
}

}  // namespace
}  // namespace quarvelle
