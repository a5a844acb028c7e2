/*
 * Runs the repair record's write, read and removal against real files in temporary folders. The
 * first test follows one record from writing to removal, the second puts near misses and other
 * kinds of file in its place, and the third puts a folder or a link in the way of writing and
 * removing.
 */
#include "launcher/src/main/repair_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;

// An install record with only the two fields the mark uses; the digest is one character repeated
// 64 times, the length of a SHA-256 in hex.
quarvelle::Installed build(std::string id, char digit) {
  quarvelle::Installed installed;
  installed.build_id = std::move(id);
  installed.manifest_sha256 = std::string(64, digit);
  return installed;
}

TEST(RepairMark, WrittenForOneBuildReadsForThatBuildOnly) {
  TempDir tmp;
  const fs::path root = tmp.path() / "Game";
  const fs::path record = root / ".brackenhue" / "repair.json";
  const quarvelle::Installed b1 = build("b1", 'a');
  EXPECT_FALSE(repair_unfinished(root, b1));
  ASSERT_TRUE(mark_repair_unfinished(root, b1).ok());
  // The exact bytes matter, spacing included: the reader compares whole texts, so a new layout
  // would make records already on disk read as none.
  EXPECT_EQ(file_text(record),
            "{\n  \"buildId\": \"b1\",\n  \"manifestSha256\": \"" + std::string(64, 'a') + "\"\n}");
  EXPECT_TRUE(repair_unfinished(root, b1));
  EXPECT_FALSE(repair_unfinished(root, build("b1", 'b')));  // the build was replaced
  // Same digest, other id: a difference in either field is enough.
  EXPECT_FALSE(repair_unfinished(root, build("b2", 'a')));

  ASSERT_TRUE(clear_repair_unfinished(root).ok());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(repair_unfinished(root, b1));
  // None there: nothing to do.
  EXPECT_TRUE(clear_repair_unfinished(root).ok());
  // Here even the install folder is missing, not just the record.
  EXPECT_TRUE(clear_repair_unfinished(tmp.path() / "nowhere").ok());
}

// Whatever else lies at the record's place reads as no unfinished repair,
// and at once: the status answers on the window's thread.
TEST(RepairMark, AnythingButTheRecordReadsAsNone) {
  const quarvelle::Installed b1 = build("b1", 'a');
  const std::string record = repair_mark_json(b1);
  struct Case {
    std::string name;
    std::function<void(const fs::path& path)> make;
  };
  // The longer file starts with the right bytes, so a reader that merely cut it at the expected
  // size would take it for a match. A plain open of the FIFO would wait for a writer and hang the
  // test. The link leads to the very bytes wanted, so only refusing links makes it read as none.
  const Case cases[] = {
      {"one byte more", [&](const fs::path& p) { put_file(p, record + "\n"); }},
      {"one byte less", [&](const fs::path& p) { put_file(p, record.substr(1)); }},
      {"empty", [](const fs::path& p) { put_file(p, ""); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to the record",
       [&](const fs::path& p) {
         // The link's target is relative, so it resolves in the link's own folder, where this file
         // lies.
         put_file(p.parent_path() / "elsewhere.json", record);
         fs::create_symlink("elsewhere.json", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp.path() / ".brackenhue" / "repair.json";
    fs::create_directories(path.parent_path());
    c.make(path);
    EXPECT_FALSE(repair_unfinished(tmp.path(), b1));
  }
}

// The note is written and removed as every state file is: a folder at its
// name is named with the engine's own words, and nothing goes through a
// link to a folder outside the install.
TEST(RepairMark, WrittenAndRemovedAsEveryStateFileIs) {
  const quarvelle::Installed b1 = build("b1", 'a');
  TempDir tmp;
  const fs::path root = tmp.path() / "Game";
  const fs::path path = root / ".brackenhue" / "repair.json";
  // Makes the folders above too, and leaves a folder where the record's file belongs.
  fs::create_directories(path);
  const std::string in_the_way = "the build data is malformed: " + path.string() +
                                 " is a folder, not a file: remove it, then try again";
  auto marked = mark_repair_unfinished(root, b1);
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().text(), in_the_way);
  auto cleared = clear_repair_unfinished(root);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().text(), in_the_way);

  // Frees the name, so that the state folder itself can become a link.
  fs::remove_all(root / ".brackenhue");
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  put_file(outside / "repair.json", "the player's own");
  fs::create_directory_symlink(outside, root / ".brackenhue");
  EXPECT_FALSE(mark_repair_unfinished(root, b1).ok());
  // Must fail, not count as nothing to remove: success here could mean the link was followed and
  // the outside file deleted.
  EXPECT_FALSE(clear_repair_unfinished(root).ok());
  EXPECT_FALSE(repair_unfinished(root, b1));
  EXPECT_EQ(file_text(outside / "repair.json"), "the player's own");
  // Still one entry: the refused write left no temporary file behind the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace launcher
