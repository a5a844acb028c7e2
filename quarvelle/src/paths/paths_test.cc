/*
 * Pins down which paths and manifests are accepted, and the exact error text for the others. The
 * path tests call the rule functions directly, mostly through tables of inputs and expected
 * results. The manifest tests start from a sound manifest built by the ManifestTest helpers,
 * change some fields, and compare the first problem that validate_manifest reports. Several inputs
 * break two rules at once, so the tests also fix the order of the checks: swapping two checks can
 * change the expected text even when the same inputs are still refused.
 */
#include "quarvelle/src/paths/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {
namespace {

const std::string kForbiddenRule = "contains one of \\ : * ? \" < > |";

TEST(PathRulesTest, ForbiddenRuleTextHas31Characters) {
  // "contains one of " is 16 characters, and the eight symbols with seven spaces between them are
  // 15 more, which makes 31. The count guards the literal itself, where escaped quotes and
  // backslashes are easy to get wrong.
  EXPECT_EQ(kForbiddenRule.size(), 31u);
  EXPECT_EQ(check_relative_path("a|b"), kForbiddenRule);
}

TEST(PathRulesTest, FirstBrokenRuleWins) {
  // 236 + 4 = 240 bytes, exactly kMaxPathBytes: this path must pass, and the same path with one
  // more byte must fail.
  const std::string long_ok = std::string(236, 'a') + "/b.c";
  ASSERT_EQ(long_ok.size(), 240u);
  // Rows that break two rules show which is tested first. 241 control bytes report the length,
  // "a\x80:b" reports the unprintable byte rather than the colon, and ".brackenhue/a:b" reports
  // the colon rather than the state folder. Segment rules run segment by segment, so "con//" names
  // "con" before its empty segments are reached, while within one segment the trailing dot of
  // "Nul." comes before the device name. The row with a NUL byte passes an explicit length,
  // because a plain literal would end at "a".
  const struct {
    std::string path;
    std::optional<std::string> rule;
  } cases[] = {
      // Accepted.
      {"Game.app/Contents/MacOS/Game", std::nullopt},
      {long_ok, std::nullopt},
      {"a b/c d.txt", std::nullopt},
      {".brackenhuex", std::nullopt},
      {".brackenhue.d/x", std::nullopt},
      {"a/.brackenhue", std::nullopt},
      {"a/.BrackenHue/journal.json", std::nullopt},
      {".hidden/...x", std::nullopt},
      {"com0", std::nullopt},
      {"com10", std::nullopt},
      {"console", std::nullopt},
      {"nul_x", std::nullopt},
      {"lpt", std::nullopt},
      {"a/.con", std::nullopt},
      {"x/lpt0.log", std::nullopt},
      // 1, 2, 3.
      {"", "empty path"},
      {long_ok + "x", "longer than 240 characters"},
      {std::string(241, '\x01'), "longer than 240 characters"},
      {"a\tb", "not printable ASCII"},
      {"a\nb", "not printable ASCII"},
      {"a\x7f", "not printable ASCII"},
      {"caf\xc3\xa9", "not printable ASCII"},
      {std::string("a\0b", 3), "not printable ASCII"},
      {"a\x80:b", "not printable ASCII"},
      // 4: each forbidden character, and before the later rules.
      {"a\\b", kForbiddenRule},
      {"C:/x", kForbiddenRule},
      {"a*", kForbiddenRule},
      {"a?", kForbiddenRule},
      {"say \"hi\"", kForbiddenRule},
      {"<a>", kForbiddenRule},
      {"a>b", kForbiddenRule},
      {"a|b", kForbiddenRule},
      {".brackenhue/a:b", kForbiddenRule},
      // 5: only at the start, in any case.
      {".brackenhue", "reserved for the launcher state"},
      {".BrackenHue", "reserved for the launcher state"},
      {".BRACKENHUE/installed.json", "reserved for the launcher state"},
      {".brackenhue/", "reserved for the launcher state"},
      // 6a.
      {"/a", "empty, . or .. segment"},
      {"a/", "empty, . or .. segment"},
      {"a//b", "empty, . or .. segment"},
      {"a/./b", "empty, . or .. segment"},
      {"../a", "empty, . or .. segment"},
      {".", "empty, . or .. segment"},
      {"/", "empty, . or .. segment"},
      // 6b.
      {"x.", "segment \"x.\" ends in a space or dot"},
      {"a/x /b", "segment \"x \" ends in a space or dot"},
      {"...", "segment \"...\" ends in a space or dot"},
      {" ", "segment \" \" ends in a space or dot"},
      // 6c.
      {"CON", "segment \"CON\" is a Windows reserved name"},
      {"con.txt", "segment \"con.txt\" is a Windows reserved name"},
      {"logs/Aux.log.gz", "segment \"Aux.log.gz\" is a Windows reserved name"},
      {"com1", "segment \"com1\" is a Windows reserved name"},
      {"LPT9.log", "segment \"LPT9.log\" is a Windows reserved name"},
      {"prn/x", "segment \"prn\" is a Windows reserved name"},
      {"Nul.", "segment \"Nul.\" ends in a space or dot"},
      // Segments in order: the first broken segment names the rule.
      {"a./con", "segment \"a.\" ends in a space or dot"},
      {"con/a.", "segment \"con\" is a Windows reserved name"},
      {"con//", "segment \"con\" is a Windows reserved name"},
  };
  for (const auto& c : cases) {
    // Some paths hold control or non-ASCII bytes, so the failure label is quoted to stay readable.
    EXPECT_EQ(check_relative_path(c.path), c.rule) << json_quote(c.path);
  }
}

TEST(PathRulesTest, ReservedDeviceNames) {
  for (const char* name : {"con", "prn", "aux", "nul", "com1", "com9", "lpt1", "lpt9"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: the digit must be 1 to 9 with nothing after it, so "com0", "com10" and "coma" are
  // ordinary names. "CON" is false here because the function expects lower case;
  // check_relative_path still refuses "CON", as its own table shows.
  for (const char* name : {"", "co", "CON", "com", "com0", "com10", "coma", "lpt0", "lpt", "nul_x",
                           "console", "auxx", "com²"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(PathRulesTest, SafeJoinAppendsSegmentsOrFailsWithTheRule) {
  auto joined = safe_join("/install/root", "Game.app/Contents/Info.plist");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, std::filesystem::path("/install/root/Game.app/Contents/Info.plist"));

  // The root is used as given: a relative root yields a relative result and is not made absolute.
  auto relative_root = safe_join("rel", "a");
  ASSERT_TRUE(relative_root.ok());
  EXPECT_EQ(*relative_root, std::filesystem::path("rel/a"));

  const struct {
    std::string rel;
    std::string text;
  } failures[] = {
      {"../etc/passwd", "the build data is malformed: ../etc/passwd: empty, . or .. segment"},
      {"/etc/passwd", "the build data is malformed: /etc/passwd: empty, . or .. segment"},
      {".brackenhue/journal.json",
       "the build data is malformed: .brackenhue/journal.json: reserved for the launcher state"},
      {"", "the build data is malformed: : empty path"},
      // A path from outside is shown short and printable.
      {"a\x7f\xc2\x9b/b", "the build data is malformed: a\\u007f\\u009b/b: not printable ASCII"},
      {std::string(100000, 'x'),
       "the build data is malformed: " + std::string(64, 'x') + "...: longer than 240 characters"},
  };
  for (const auto& f : failures) {
    auto r = safe_join("/install/root", f.rel);
    // ASSERT ends the test here, since the lines below read error(), which needs a failed result.
    ASSERT_FALSE(r.ok()) << f.rel;
    EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(r.error().text(), f.text);
  }
}

TEST(PathRulesTest, LaunchTargetIsAFileOrAFolderOfFiles) {
  std::vector<FileEntry> files(2);
  files[0].path = "GameData/x";
  files[1].path = "Game.app/Contents/MacOS/Game";
  EXPECT_TRUE(launch_target_present(files, "Game.app"));
  EXPECT_TRUE(launch_target_present(files, "Game.app/Contents"));
  EXPECT_TRUE(launch_target_present(files, "Game.app/Contents/MacOS/Game"));
  EXPECT_TRUE(launch_target_present(files, "GameData"));
  // "Game" is a string prefix of both paths, but the next character is "D" or ".", not "/", so it
  // names neither a file nor a folder.
  EXPECT_FALSE(launch_target_present(files, "Game"));
  EXPECT_FALSE(launch_target_present(files, "game.app"));
  // With its own trailing slash the target would need a path starting "Game.app//", so it does not
  // match.
  EXPECT_FALSE(launch_target_present(files, "Game.app/"));
  EXPECT_FALSE(launch_target_present(files, "Game.app/Contents/MacOS/Game/x"));
  EXPECT_FALSE(launch_target_present({}, "Game.app"));
}

// Builds manifests that pass validate_manifest, for tests to break one way.
class ManifestTest : public ::testing::Test {
 protected:
  // Has the shape of a SHA-256 in hex when `c` is a lower-case hex digit. It is not the digest of
  // any data here; the manifest checks accept it on its form.
  static std::string id(char c) { return std::string(64, c); }

  // An entry with one chunk stored raw, so both chunk sizes equal the file size. An empty file
  // gets no chunk, because a chunk of size 0 is itself refused.
  static FileEntry file(std::string path, uint64_t size = 5) {
    FileEntry f;
    f.path = std::move(path);
    f.size = size;
    f.sha256 = id('a');
    if (size > 0) f.chunks.push_back(Chunk{id('b'), size, size});
    return f;
  }

  static Manifest manifest(std::vector<FileEntry> files) {
    Manifest m;
    m.schema = std::string(kManifestSchema);
    m.build_id = "b42";
    m.platform = std::string(kPlatform);
    // Reads the first path before `files` is moved from on the next line. Launching the first file
    // makes the target present by default; with no files, "Game.app" stays missing and validation
    // fails on it.
    m.launch = Launch{"mac-app", files.empty() ? "Game.app" : files.front().path};
    m.files = std::move(files);
    return m;
  }

  // The first problem as text, or "" when the manifest passes. It uses message(), which lacks the
  // "the build data is malformed: " prefix that text() adds. The expected build id is the one
  // manifest() fills in.
  static std::string problem(const Manifest& m) {
    Status s = validate_manifest(m, "b42");
    if (s.ok()) return "";
    EXPECT_EQ(s.error().kind(), ErrorKind::kMalformed);
    return s.error().message();
  }
};

TEST_F(ManifestTest, SoundManifestPasses) {
  Manifest m = manifest({file("Game.app/Contents/MacOS/Game"), file("empty.txt", 0)});
  // The chunk sizes, 16777216 + 3, add up to the file size; the stored sizes, 100 and 3, do not
  // count towards coverage. Two chunks may also carry the same id.
  m.files[0].size = kMaxChunkSize + 3;
  m.files[0].chunks = {Chunk{id('1'), kMaxChunkSize, 100}, Chunk{id('1'), 3, 3}};
  m.launch.path = "Game.app";
  EXPECT_EQ(problem(m), "");
}

TEST_F(ManifestTest, PlatformThenBuildIdComeFirst) {
  // Three faults are present at once and are repaired one by one, so each repair uncovers the next
  // check in order.
  Manifest m = manifest({});  // would fail on its launch target
  m.platform = "win-x64";
  m.build_id = "other";
  EXPECT_EQ(problem(m), "manifest is for win-x64, not mac-arm64");
  m.platform = std::string(kPlatform);
  EXPECT_EQ(problem(m), "manifest is build other, pointer says b42");
  m.build_id = "b42";
  EXPECT_EQ(problem(m), "launch target Game.app is not in the build");
}

// The expected texts need two passes over the paths. The first takes files in order and reports a
// broken path rule or a repeat that ignores case, naming the later file first. Only then are files
// that double as folders looked for, also ignoring case and in either manifest order: "X/Y"
// clashes with the earlier "x/y/z/w". So "a", "a/b", "c", "C" reports "C", although the folder
// clash comes earlier in the list.
TEST_F(ManifestTest, TreeProblems) {
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string problem;
  } cases[] = {
      {"case clash",
       {"Data/a.bin", "data/A.BIN"},
       "path rules: data/A.BIN: same path as Data/a.bin ignoring case"},
      {"exact repeat", {"a", "a"}, "path rules: a: same path as a ignoring case"},
      {"file is a folder", {"a", "A/b"}, "path rules: a: is a file but also the folder of A/b"},
      {"file is a deeper folder",
       {"x/y/z/w", "X/Y"},
       "path rules: X/Y: is a file but also the folder of x/y/z/w"},
      {"case clash before a later bad path",
       {"Data/a.bin", "data/A.BIN", "c:d"},
       "path rules: data/A.BIN: same path as Data/a.bin ignoring case"},
      {"bad path before a later case clash",
       {"ok", "bad/", "OK"},
       "path rules: bad/: empty, . or .. segment"},
      {"first-pass problems before folder clashes",
       {"a", "a/b", "c", "C"},
       "path rules: C: same path as c ignoring case"},
      {"bad path counts for clashes too", {"a:b", "A:B"}, "path rules: a:b: " + kForbiddenRule},
      {"state folder",
       {"ok", ".brackenhue/installed.json"},
       "path rules: .brackenhue/installed.json: reserved for the launcher state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEntry> files;
    for (const auto& p : c.paths) files.push_back(file(p));
    EXPECT_EQ(problem(manifest(std::move(files))), c.problem);
  }
}

TEST_F(ManifestTest, TreeProblemsComeBeforeDigestsAndChunks) {
  Manifest m = manifest({file("a"), file("A")});
  // The first file has the bad digest and the second the clash, so the paths of all files must be
  // checked before the digest of any.
  m.files[0].sha256 = "nope";
  EXPECT_EQ(problem(m), "path rules: A: same path as a ignoring case");
}

TEST_F(ManifestTest, DigestAndChunkChecks) {
  const std::string good = id('c');
  const struct {
    const char* name;
    std::string sha256;
    uint64_t size;
    // Each chunk is id, size, stored size. The stored size must lie between 1 and the size, and
    // the size may not exceed kMaxChunkSize.
    std::vector<Chunk> chunks;
    std::string problem;
  } cases[] = {
      {"largest chunk", good, kMaxChunkSize, {{good, kMaxChunkSize, kMaxChunkSize}}, ""},
      {"chunk one byte too large",
       good,
       kMaxChunkSize + 1,
       {{good, kMaxChunkSize + 1, 1}},
       "f: bad chunk Chunk(\"" + good + "\", 16777217, 1)"},
      {"stored size 0", good, 7, {{good, 7, 0}}, "f: bad chunk Chunk(\"" + good + "\", 7, 0)"},
      {"stored size above size",
       good,
       7,
       {{good, 7, 8}},
       "f: bad chunk Chunk(\"" + good + "\", 7, 8)"},
      {"stored size equal to size", good, 7, {{good, 7, 7}}, ""},
      {"size 0 chunk", good, 0, {{good, 0, 0}}, "f: bad chunk Chunk(\"" + good + "\", 0, 0)"},
      {"upper-case chunk id",
       good,
       7,
       {{std::string(64, 'C'), 7, 7}},
       "f: bad chunk Chunk(\"" + std::string(64, 'C') + "\", 7, 7)"},
      {"chunk id with a quote", good, 7, {{"\"x", 7, 7}}, "f: bad chunk Chunk(\"\\\"x\", 7, 7)"},
      {"bad chunk comes before coverage",
       good,
       9,
       {{good, 7, 7}, {"", 1, 1}},
       "f: bad chunk Chunk(\"\", 1, 1)"},
      {"short sha256", std::string(63, 'c'), 7, {{good, 7, 7}}, "f: bad sha256"},
      {"upper-case sha256", std::string(64, 'C'), 7, {{good, 7, 7}}, "f: bad sha256"},
      {"sha256 before chunks", "", 7, {{good, 0, 0}}, "f: bad sha256"},
      {"chunks short", good, 10, {{good, 4, 4}, {good, 5, 5}}, "f: chunks cover 9 of 10 bytes"},
      {"chunks long", good, 8, {{good, 4, 4}, {good, 5, 5}}, "f: chunks cover 9 of 8 bytes"},
      {"no chunks for data", good, 3, {}, "f: chunks cover 0 of 3 bytes"},
      {"empty file without chunks", good, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a sound entry and replaces the digest, size and chunks together, so the row
    // alone decides the result. Coverage must match exactly: chunks of 4 and 5 bytes fail for a
    // file of 10 and for one of 8.
    FileEntry f = file("f");
    f.sha256 = c.sha256;
    f.size = c.size;
    f.chunks = c.chunks;
    EXPECT_EQ(problem(manifest({f})), c.problem);
  }
}

TEST_F(ManifestTest, FilesAreCheckedInManifestOrder) {
  Manifest m = manifest({file("one"), file("two"), file("three")});
  // "two" keeps its 5-byte chunk but now claims 4 bytes. Its coverage problem is reported before
  // the bad digest of "three", so each file is checked completely before the next.
  m.files[1].size = 4;
  m.files[2].sha256 = "";
  EXPECT_EQ(problem(m), "two: chunks cover 5 of 4 bytes");
}

TEST_F(ManifestTest, LaunchTarget) {
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string launch;
    std::string problem;
  } cases[] = {
      {"no files", {}, "Game.app", "launch target Game.app is not in the build"},
      {"a file", {"Game.app/Contents/MacOS/Game"}, "Game.app/Contents/MacOS/Game", ""},
      {"a folder of files", {"x", "Game.app/Contents/MacOS/Game"}, "Game.app", ""},
      {"only a name prefix", {"GameData/x"}, "Game", "launch target Game is not in the build"},
      {"case differs", {"Game.app/x"}, "game.app", "launch target game.app is not in the build"},
      {"trailing slash",
       {"Game.app/x"},
       "Game.app/",
       "launch target Game.app/ is not in the build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEntry> files;
    for (const auto& p : c.paths) files.push_back(file(p));
    Manifest m = manifest(std::move(files));
    // Replaces the default from manifest(), which would name the first file. Matching is
    // case-sensitive here, unlike the clash check between files.
    m.launch.path = c.launch;
    EXPECT_EQ(problem(m), c.problem);
  }
}

}  // namespace
}  // namespace quarvelle
