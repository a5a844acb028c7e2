/*
 * Builds a small install folder by hand, with an old build b1, a staged build b2 and a commit
 * journal between them, then runs the journal functions on it and compares the folder with the one
 * a finished commit leaves. Most tests start from prepare(), which lays the folder out at the
 * commit point, damage one thing, then call recover_journal or apply_journal and compare snapshots
 * of the tree. The fixture's strings, file lists and journal describe the same two builds, so a
 * change to one has to be carried through to the others. The last test kills replays in child
 * processes at successive changes and lets the parent finish them.
 */
#include "quarvelle/src/engine/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/gzip.h"

namespace quarvelle {

// Found by gtest through argument-dependent lookup, so it has to stand in the error type's own
// namespace; inside the unnamed namespace below, a failed comparison would not find it and would
// print raw bytes.
void PrintTo(const UpdateError& e, std::ostream* os) { *os << e.debug(); }

namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::put_file;
using testing::snapshot;
using testing::Tree;
using testing::TreeEntry;

// A manifest record of the given files (path, content, exec), one chunk
// each.
struct BuildFile {
  std::string path;
  // Both the digests and the sizes in the manifest are computed from these bytes, so a test file
  // must be written with exactly this content to count as the build's.
  std::string content;
  bool exec = false;
};

// Puts the manifest together as text. Paths and the build id are pasted in without escaping, so
// they must not hold quotes, backslashes or control characters.
std::string manifest_json(const std::string& build_id, const std::vector<BuildFile>& files) {
  std::string list;
  for (const BuildFile& f : files) {
    if (!list.empty()) list += ",";
    // One digest serves the file and its only chunk, since the chunk is the whole content. For
    // "new a" the size is 5 and the chunk list becomes [[digest,5,5]].
    const std::string digest = sha256_hex(f.content);
    const std::string size = std::to_string(f.content.size());
    list += R"({"path":")" + f.path + R"(","size":)" + size + R"(,"sha256":")" + digest +
            R"(","exec":)" + (f.exec ? "true" : "false") + R"(,"chunks":[[")" + digest + R"(",)" +
            size + "," + size + "]]}";
  }
  return R"({"schema":"brackenhue.ue5.manifest/1","buildId":")" + build_id +
         R"(","platform":"mac-arm64","createdAt":"2024-01-01T00:00:00Z",)"
         R"("launch":{"kind":"mac-app","path":"Game/Binaries/game"},"chunking":null,)"
         R"("totals":{},"files":[)" +
         list + "]}";
}

// The files of the two builds, as install_old_build and prepare lay them
// out.
const std::vector<BuildFile> kOldFiles = {{"Game/Binaries/game", "game binary", false},
                                          {"Game/Content/Legacy/old.pak", "old pak", false},
                                          {"Game/Content/Paks/a.pak", "old a", false},
                                          {"readme.txt", "readme", false}};
// Chosen against kOldFiles so that each kind of change occurs: the game binary differs only in its
// exec flag, a.pak only in its bytes, b.pak and the plugin are new, and old.pak and readme.txt are
// gone. "old a" and "new a" are both 5 bytes long, so a size check alone cannot tell them apart.
const std::vector<BuildFile> kNewFiles = {{"Game/Binaries/game", "game binary", true},
                                          {"Game/Content/Paks/a.pak", "new a", false},
                                          {"Game/Content/Paks/b.pak", "new b", false},
                                          {"Game/Plugins/x/plugin.dylib", "plugin", true}};

// Depends on its arguments alone, so a test can call it again and compare the result with the
// record on disk. `manifest_gz` is the compressed manifest: the reader digests the file's bytes as
// stored, not the JSON inside.
Installed installed_for(const std::string& build_id, const std::string& manifest_gz) {
  Installed r;
  r.schema = std::string(kInstalledSchema);
  r.channel = "stable";
  r.platform = "mac-arm64";
  r.build_id = build_id;
  // Gives the two builds different sequence numbers, 41 for b1 and 42 for any other id, so that a
  // record mixed from both would not compare equal.
  r.seq = build_id == "b1" ? 41 : 42;
  r.manifest_sha256 = sha256_hex(manifest_gz);
  r.installed_at = "2024-02-29T23:59:59.999Z";
  r.launcher_version = "0.2.1";
  return r;
}

// An install of build b1 with build b2 staged and its commit journal
// written, just as the commit leaves the folder at its commit point:
//   kept:    Game/Binaries/game (becomes executable)
//   changed: Game/Content/Paks/a.pak
//   new:     Game/Content/Paks/b.pak, Game/Plugins/x/plugin.dylib (a new folder)
//   deleted: Game/Content/Legacy/old.pak (its folder goes too), readme.txt
class JournalTest : public ::testing::Test {
 protected:
  // Sets the umask because the snapshots compare modes: under 022 a folder made with the usual
  // 0777 comes out as 0755, which is what final_tree expects. The install folder is only named
  // here, not created; RecoverWithoutJournalDoesNothing needs it to be absent at first.
  void SetUp() override {
    old_mask_ = ::umask(022);
    root_ = tmp_.path() / "Brackenhue Game";
    old_gz_ = testing::gzip_bytes(manifest_json("b1", kOldFiles));
    new_gz_ = testing::gzip_bytes(manifest_json("b2", kNewFiles));
  }
  // Disarms the crash hook here as well, because a failed ASSERT leaves the test body before its
  // own disarm(). The umask belongs to the whole process and is put back for the tests that
  // follow.
  void TearDown() override {
    testing::disarm();
    ::umask(old_mask_);
  }

  fs::path at(const std::string& rel) const { return root_ / rel; }
  // The same relative path names a file here and under the root, which is how a journal's move
  // entry gives both ends of the rename.
  fs::path staged(const std::string& rel) const { return staging_files_dir(root_) / rel; }
  fs::path state(const std::string& name) const { return state_dir(root_) / name; }

  // The b2 commit as a fresh value on each call, so tests can change their copy. The game binary
  // is missing from `moves` because its bytes are the same in both builds; only its mode changes,
  // through `chmod`.
  Journal journal(std::string_view state_name = kJournalDeleting) const {
    Journal j;
    j.schema = std::string(kJournalSchema);
    j.build_id = "b2";
    j.state = std::string(state_name);
    j.moves = {"Game/Content/Paks/a.pak", "Game/Content/Paks/b.pak", "Game/Plugins/x/plugin.dylib"};
    j.deletes = {"Game/Content/Legacy/old.pak", "readme.txt"};
    j.chmod = {{"Game/Binaries/game", true}};
    // Carries the digest of new_gz_. The replay compares it with the manifests it finds to decide
    // which one describes the files it is moving.
    j.installed = installed_for("b2", new_gz_);
    return j;
  }

  // Writes the files of kOldFiles one by one, so the two must be kept in step. The record and the
  // manifest agree here, which makes this a complete install that read_installed accepts.
  void install_old_build() {
    put_file(at("Game/Binaries/game"), "game binary", 0644);
    put_file(at("Game/Content/Paks/a.pak"), "old a", 0644);
    put_file(at("Game/Content/Legacy/old.pak"), "old pak", 0644);
    put_file(at("readme.txt"), "readme", 0644);
    put_file(state("installed.json"), write_installed_json(installed_for("b1", old_gz_)));
    put_file(state("manifest.json.gz"), old_gz_);
  }

  // The folder at the commit point.
  void prepare(const Journal& j) {
    // The old build stays whole underneath: at the commit point both records still describe b1,
    // and only the journal and staging speak of b2.
    install_old_build();
    put_file(staged("Game/Content/Paks/a.pak"), "new a", 0644);
    put_file(staged("Game/Content/Paks/b.pak"), "new b", 0644);
    // Staged with its final mode, as the rename carries the mode along. The journal's chmod list
    // covers kept files only, so nothing would make the plugin executable later.
    put_file(staged("Game/Plugins/x/plugin.dylib"), "plugin", 0755);
    // An extra folder that no move empties, so the finished tree matches only if the replay
    // removes staging as a whole and not just the files it moved.
    fs::create_directories(staging_chunks_dir(root_));
    put_file(staging_dir(root_) / "manifest.json.gz", new_gz_);
    put_file(state("journal.json"), write_journal_json(j));
  }
  void prepare() { prepare(journal()); }

  // The finished commit.
  Tree final_tree() const {
    // Lists everything under the root, and the comparison is exact. A journal.json, a staging
    // folder or an unpruned Game/Content/Legacy left behind therefore fails the test just as a
    // wrong byte or mode does.
    auto dir = [] { return TreeEntry{'d', 0755, ""}; };
    auto file = [](mode_t mode, std::string bytes) { return TreeEntry{'f', mode, bytes}; };
    return {
        {".brackenhue", dir()},
        {".brackenhue/installed.json",
         file(0644, write_installed_json(installed_for("b2", new_gz_)))},
        {".brackenhue/manifest.json.gz", file(0644, new_gz_)},
        {"Game", dir()},
        {"Game/Binaries", dir()},
        {"Game/Binaries/game", file(0755, "game binary")},
        {"Game/Content", dir()},
        {"Game/Content/Paks", dir()},
        {"Game/Content/Paks/a.pak", file(0644, "new a")},
        {"Game/Content/Paks/b.pak", file(0644, "new b")},
        {"Game/Plugins", dir()},
        {"Game/Plugins/x", dir()},
        {"Game/Plugins/x/plugin.dylib", file(0755, "plugin")},
    };
  }

  Tree tree() const { return snapshot(root_); }

  // Takes one snapshot and uses it for both the comparison and the message, so the printed tree is
  // the one that failed. EXPECT rather than ASSERT lets the calling loops go on to their other
  // cases.
  void expect_final() const {
    Tree now = tree();
    EXPECT_EQ(now, final_tree()) << "have:\n"
                                 << testing::describe(now) << "want:\n"
                                 << testing::describe(final_tree());
  }

  mode_t old_mask_ = 0;
  testing::TempDir tmp_;
  // One level below the temporary folder, so a test can delete and rebuild the whole install
  // between cases, and can put things such as a link's target beside it without their showing up
  // in tree().
  fs::path root_;
  // Kept as compressed bytes and made once in SetUp, so that the digest in the record and the file
  // on disk come from the very same string.
  std::string old_gz_;
  std::string new_gz_;
};

TEST_F(JournalTest, WritesPrettyJson) {
  Journal j;
  j.schema = std::string(kJournalSchema);
  // The quote inside the id must come out escaped; a plain "b2" would not show whether strings
  // pass through the escaper.
  j.build_id = "b\"2";
  j.state = "deleting";
  j.moves = {"a", "b/c"};
  // `deletes` is left unset between the filled lists to pin the form of an empty one, "[]" on the
  // key's own line, while each chmod pair is spread over several lines.
  j.chmod = {{"x", true}, {"y", false}};
  j.installed = installed_for("b2", "gz");
  const std::string want = R"({
  "schema": "brackenhue.ue5.journal/1",
  "buildId": "b\"2",
  "state": "deleting",
  "moves": [
    "a",
    "b/c"
  ],
  "deletes": [],
  "chmod": [
    [
      "x",
      true
    ],
    [
      "y",
      false
    ]
  ],
  "installed": {
    "schema": "brackenhue.ue5.installed/1",
    "channel": "stable",
    "platform": "mac-arm64",
    "buildId": "b2",
    "seq": 42,
    "manifestSha256": ")" + sha256_hex("gz") +
                           R"(",
    "installedAt": "2024-02-29T23:59:59.999Z",
    "launcherVersion": "0.2.1"
  }
})";
  EXPECT_EQ(write_journal_json(j), want);
}

TEST_F(JournalTest, ReadsWhatItWritesInBothForms) {
  Journal j = journal();
  auto back = parse_journal(write_journal_json(j));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Journal's == is defaulted and compares all fields, the nested install record included, so a
  // field lost by either the writer or the reader shows up here.
  EXPECT_EQ(*back, j);

  Journal empty = journal("moving");
  empty.moves.clear();
  empty.deletes.clear();
  empty.chmod.clear();
  const std::string installed = write_installed_json(empty.installed);
  // The array form has no keys, so position alone gives the meaning: schema, build id, state,
  // moves, deletes, chmod, installed. Reordering kFields would change what this text means.
  auto array = parse_journal(R"(["brackenhue.ue5.journal/1", "b2", "moving", [], [], [], )" +
                             installed + "]");
  ASSERT_TRUE(array.ok()) << array.error().message;
  EXPECT_EQ(*array, empty);

  // substr(1) drops the opening brace of the written journal so that the unknown key can be put in
  // front of the real ones. Its value is nested, which makes the reader skip a whole array and not
  // just one token.
  auto extra = parse_journal(R"({"comment": [1, {"x": null}], )" + write_journal_json(j).substr(1));
  ASSERT_TRUE(extra.ok()) << extra.error().message;
  EXPECT_EQ(*extra, j) << "unknown keys are skipped";
}

TEST_F(JournalTest, ParseErrorsNameTheRecord) {
  // Several inputs have more than one fault, which pins the error that wins. The repeated key and
  // the chmod object are reported although other fields are missing too, and the journal that
  // lacks `deletes`, `chmod` and `installed` names the first of them in field order.
  const struct {
    const char* name;
    std::string json;
    std::string message_start;
  } cases[] = {
      {"short array", R"(["brackenhue.ue5.journal/1", "b2"])",
       "invalid length 2, expected struct Journal with 7 elements"},
      {"a string", R"("journal")", "invalid type: string \"journal\", expected struct Journal"},
      {"missing key", R"({"schema": "x", "buildId": "b", "state": "moving", "moves": []})",
       "missing field `deletes`"},
      {"repeated key", R"({"schema": "x", "schema": "y"})", "duplicate field `schema`"},
      {"chmod pair as an object", R"({"chmod": [{"path": "x"}]})", "invalid type: map"},
      {"trailing bytes", write_journal_json(journal()) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_journal(c.json);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The position at
    // the end of the message is checked only for being there, so the table need not count columns.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST_F(JournalTest, RecoverWithoutJournalDoesNothing) {
  EXPECT_FALSE(*recover_journal(root_)) << "no install folder at all";
  fs::create_directories(root_);
  EXPECT_FALSE(*recover_journal(root_)) << "no .brackenhue";
  // With a file in the state folder's place, looking up the journal below it cannot succeed, and
  // that counts as no journal. The file must be removed again before install_old_build can put
  // records there.
  put_file(state_dir(root_), "a file where the folder should be");
  EXPECT_FALSE(*recover_journal(root_));
  fs::remove(state_dir(root_));
  install_old_build();
  // The snapshot shows that answering false also writes nothing: a file created or a mode changed
  // on the way would make the two trees differ.
  const Tree before = tree();
  EXPECT_FALSE(*recover_journal(root_));
  EXPECT_EQ(tree(), before);
}

TEST_F(JournalTest, RecoverFinishesTheCommit) {
  prepare();
  auto r = recover_journal(root_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  expect_final();
  // Goes beyond the tree comparison: the new record and the new manifest must also pass the
  // reader's digest check as a pair, with no journal left to wait for.
  auto installed = read_installed(root_);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  ASSERT_TRUE(installed->has_value());
  EXPECT_EQ((*installed)->first, installed_for("b2", new_gz_));
  EXPECT_EQ((*installed)->second.build_id, "b2");
}

// A reader that answers at once (a command on the window's thread) never
// replays: it is refused as by a holder while the journal stands, and names
// a journal it cannot read. The next replay (a check, a job) finishes it.
TEST_F(JournalTest, AReaderAtOnceLeavesTheJournalToTheNextReplay) {
  const std::string busy = install_busy_text(root_);
  // The two layouts reach the refusal for different reasons. With agreeing records the b1 install
  // reads perfectly well, and only the rule that such a reader looks for a journal first refuses
  // it; with the manifest copied, the records themselves no longer match.
  for (bool records_agree : {true, false}) {
    SCOPED_TRACE(records_agree ? "at the commit point" : "the new manifest copied");
    fs::remove_all(root_);
    prepare();
    // The folder as it is between apply_journal's last two record writes: the manifest is already
    // b2's while installed.json still names b1's digest.
    if (!records_agree) put_file(state("manifest.json.gz"), new_gz_);
    const Tree before = tree();
    auto read = read_installed(root_, FolderLockWait::at_once());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), UpdateError::refused(busy));
    auto replayed = recover_journal(root_, FolderLockWait::at_once());
    ASSERT_FALSE(replayed.ok());
    // recover_journal answers with the lock's own wording; read_installed passes the same refusal
    // through busy_named, which replaces it with a text that names the folder.
    EXPECT_EQ(replayed.error().text(), kFolderBusyText);
    EXPECT_EQ(tree(), before);

    ASSERT_TRUE(recover_journal(root_).ok());
    expect_final();
  }
  // The journal is parsed before the check for a reader that may not replay, so a broken one is
  // reported as malformed and not as busy. busy_named leaves it alone, since it rewords only the
  // lock's refusal.
  put_file(state("journal.json"), "{");
  auto read = read_installed(root_, FolderLockWait::at_once());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(read.error().text().rfind("the build data is malformed: journal.json: ", 0), 0u);
}

// One case per point at which a commit can be interrupted, each built by
// hand from the commit point; the replay must end in the same folder.
TEST_F(JournalTest, ReplayFinishesEveryInterruptedStep) {
  // Removes the whole Legacy folder and not just old.pak, because the real deletes prune a folder
  // once its last file is gone.
  auto deletes_done = [this] {
    fs::remove_all(at("Game/Content/Legacy"));
    fs::remove(at("readme.txt"));
  };
  auto moving = [this, deletes_done] {
    deletes_done();
    put_file(state("journal.json"), write_journal_json(journal(kJournalMoving)));
  };
  // Makes the parents first and then renames, in the replay's own order; Game/Plugins/x does not
  // exist in the old build, and a rename into it would fail.
  auto move = [this](const std::string& rel) {
    fs::create_directories(at(rel).parent_path());
    fs::rename(staged(rel), at(rel));
  };
  // Stops just before installed.json is written: all files, modes and the manifest are b2's, but
  // the record is still b1's and the journal still says "moving".
  auto moved_and_copied = [this, moving, move] {
    moving();
    for (const auto& rel : journal().moves) move(rel);
    fs::permissions(at("Game/Binaries/game"), static_cast<fs::perms>(0755));
    put_file(state("manifest.json.gz"), new_gz_);
  };
  auto installed_written = [this, moved_and_copied] {
    moved_and_copied();
    put_file(state("installed.json"), write_installed_json(installed_for("b2", new_gz_)));
  };
  // In the first case old.pak is gone but its empty folder remains. The finished tree has no such
  // folder, so the repeated delete has to prune it even though there is no file left to remove.
  const struct {
    const char* name;
    std::function<void()> interrupt;
    // What recover_journal must answer: true while journal.json is there, false once it is gone,
    // even if staging still lies around.
    bool replays;
  } cases[] = {
      {"during the deletes, before the first folder was pruned",
       [this] { fs::remove(at("Game/Content/Legacy/old.pak")); }, true},
      {"after the state became moving", moving, true},
      {"during the moves",
       [=] {
         moving();
         // With a.pak already renamed, the replay finds no staged file and has to recognise the
         // target by size and digest, using the manifest still in staging.
         move("Game/Content/Paks/a.pak");
       },
       true},
      {"after the modes and the manifest copy", moved_and_copied, true},
      {"after installed.json was written", installed_written, true},
      {"after journal.json was removed",
       [=, this] {
         installed_written();
         fs::remove(state("journal.json"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    prepare();
    c.interrupt();
    const Tree before = tree();
    auto r = recover_journal(root_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.replays);
    if (c.replays) {
      expect_final();
    } else {
      // journal.json is removed before staging, so a stop between the two leaves files that no
      // journal speaks for; recover_journal then returns early without touching them.
      EXPECT_EQ(tree(), before) << "nothing to replay; staging waits for the next update";
      EXPECT_TRUE(fs::exists(staging_dir(root_)));
    }
  }
}

TEST_F(JournalTest, ReplayingTwiceEqualsReplayingOnce) {
  prepare();
  fs::remove(staged("Game/Content/Paks/b.pak"));  // gone from both places
  auto first = apply_journal(root_, journal());
  ASSERT_TRUE(first.ok()) << first.error().text();
  const Tree once = tree();
  // By now staging is gone with its manifest copy, so a.pak and the plugin are recognised through
  // the installed manifest, which the first run replaced with b2's. The deletes find nothing and
  // b.pak is reported again, which gives the same tree and the same answer.
  auto second = apply_journal(root_, journal());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(tree(), once);
  EXPECT_EQ(*first, std::vector<std::string>{"Game/Content/Paks/b.pak"});
  EXPECT_EQ(*second, *first);
}

TEST_F(JournalTest, MissingMoveIsReportedAndTheRecordStillWritten) {
  prepare();
  fs::remove(staged("Game/Plugins/x/plugin.dylib"));
  auto missing = apply_journal(root_, journal());
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(*missing, std::vector<std::string>{"Game/Plugins/x/plugin.dylib"});

  // apply_journal has used up the staged files and the journal, so the folder is laid out afresh
  // before the same loss is tried through recover_journal.
  fs::remove_all(root_);
  prepare();
  fs::remove(staged("Game/Plugins/x/plugin.dylib"));
  auto r = recover_journal(root_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  Tree want = final_tree();
  // The two folders go from the expected tree along with the file, because the replay makes a
  // target's folders only after it has seen the staged file.
  want.erase("Game/Plugins/x/plugin.dylib");
  want.erase("Game/Plugins/x");
  want.erase("Game/Plugins");
  EXPECT_EQ(tree(), want) << testing::describe(tree());
}

// A staged file that vanishes after the journal is written (another
// program took it) is not "moved by an earlier run" unless the target holds
// the new file: a target with other bytes, even of the same length, is
// removed and reported, so that the next plan builds it again.
TEST_F(JournalTest, MoveIsTakenAsDoneOnlyWhenTheTargetHoldsTheNewFile) {
  // The first case rests on the digest, as "old a" and "new a" are both 5 bytes; in the second,
  // "older a" has 7 bytes and already fails on size. The folder case is kept last because a check
  // after the loop looks at what it left on disk.
  const struct {
    const char* name;
    std::function<void()> change;  // after prepare()
    std::vector<std::string> missing;
    std::optional<std::string> a_pak;  // content of the installed a.pak; none: absent
  } cases[] = {
      {"the staged file vanished: the old one of the same length stays in the root",
       [this] { fs::remove(staged("Game/Content/Paks/a.pak")); },
       {"Game/Content/Paks/a.pak"},
       std::nullopt},
      {"the old file is longer",
       [this] {
         fs::remove(staged("Game/Content/Paks/a.pak"));
         put_file(at("Game/Content/Paks/a.pak"), "older a", 0644);
       },
       {"Game/Content/Paks/a.pak"},
       std::nullopt},
      {"an earlier run moved it",
       [this] { fs::rename(staged("Game/Content/Paks/a.pak"), at("Game/Content/Paks/a.pak")); },
       {},
       "new a"},
      {"an earlier run moved it and copied the manifest; staging is gone",
       [this] {
         fs::rename(staged("Game/Content/Paks/a.pak"), at("Game/Content/Paks/a.pak"));
         put_file(state("manifest.json.gz"), new_gz_);
         // Leaves the installed manifest as the only source. It is accepted because its digest is
         // the one in the journal's record, so the moved a.pak is still recognised.
         fs::remove(staging_dir(root_) / "manifest.json.gz");
       },
       {},
       "new a"},
      {"a folder stands at the target",
       [this] {
         fs::remove(staged("Game/Content/Paks/b.pak"));
         fs::create_directories(at("Game/Content/Paks/b.pak/sub"));
       },
       {"Game/Content/Paks/b.pak"},
       "new a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    prepare();
    c.change();
    auto missing = apply_journal(root_, journal());
    ASSERT_TRUE(missing.ok()) << missing.error().text();
    EXPECT_EQ(*missing, c.missing);
    if (c.a_pak) {
      EXPECT_EQ(file_text(at("Game/Content/Paks/a.pak")), *c.a_pak);
    } else {
      EXPECT_FALSE(fs::exists(at("Game/Content/Paks/a.pak")))
          << file_text(at("Game/Content/Paks/a.pak"));
    }
    // A lost move does not hold back the commit: the record becomes b2's and the journal goes
    // away, while the later moves, such as the plugin, are still carried out.
    EXPECT_EQ(file_text(state("installed.json")),
              write_installed_json(installed_for("b2", new_gz_)));
    EXPECT_FALSE(fs::exists(state("journal.json")));
    EXPECT_EQ(file_text(at("Game/Plugins/x/plugin.dylib")), "plugin");
  }
  EXPECT_TRUE(fs::is_directory(at("Game/Content/Paks/b.pak/sub"))) << "a folder is never removed";

  // Without the journal's manifest in either place nothing can be told
  // apart, and a target in place is taken as moved.
  fs::remove_all(root_);
  prepare();
  fs::remove(staged("Game/Content/Paks/a.pak"));
  // The installed manifest is still there, but it is b1's and its digest is not the record's, so
  // it is passed over just like a missing one. a.pak then counts as moved although it holds "old
  // a".
  fs::remove(staging_dir(root_) / "manifest.json.gz");
  auto blind = apply_journal(root_, journal());
  ASSERT_TRUE(blind.ok()) << blind.error().text();
  EXPECT_TRUE(blind->empty());
  EXPECT_EQ(file_text(at("Game/Content/Paks/a.pak")), "old a");
}

// The deletes must find files, and the moves must fit the folder as the
// deletes leave it; what the player put there is named, never removed.
TEST_F(JournalTest, DeletesAndMovesMustFitTheFolder) {
  const std::string r = root_.string();
  // Paths in `files` are laid out first, then the journal is checked against them. In the case of
  // the empty folder, the deletes clear swap/inner.bin, yet swap/empty holds nothing whose removal
  // would prune it, so it is the entry named. With "flip" the delete frees the name before the
  // move needs it as a folder.
  const struct {
    const char* name;
    std::vector<std::string> files;  // "x/" is a folder
    std::vector<std::string> deletes;
    std::vector<std::string> moves;
    std::string error;  // empty: fits
  } cases[] = {
      {"a folder the deletes empty becomes a file",
       {"swap/inner.bin", "swap/deep/x.bin"},
       {"swap/deep/x.bin", "swap/inner.bin"},
       {"swap"},
       ""},
      {"a stray file in that folder",
       {"swap/inner.bin", "swap/.DS_Store"},
       {"swap/inner.bin"},
       {"swap"},
       "the new build needs " + r + "/swap as a file, but it is a folder that holds " + r +
           "/swap/.DS_Store, which is not part of the game: move it elsewhere, then update again"},
      {"an empty folder left in it",
       {"swap/inner.bin", "swap/empty/"},
       {"swap/inner.bin"},
       {"swap"},
       "the new build needs " + r + "/swap as a file, but it is a folder that holds " + r +
           "/swap/empty, which is not part of the game: move it elsewhere, then update again"},
      {"an empty folder where a file goes",
       {"swap/"},
       {},
       {"swap"},
       "the new build needs " + r +
           "/swap as a file, but it is an empty folder, which is not part of the game: move it "
           "elsewhere, then update again"},
      {"a file the deletes remove becomes a folder", {"flip"}, {"flip"}, {"flip/x.bin"}, ""},
      {"a stray file where a folder goes",
       {"Game/mods"},
       {},
       {"Game/a.bin", "Game/mods/a.pak"},
       "the new build needs " + r +
           "/Game/mods as a folder, but it is a file, which is not part of the game: move it "
           "elsewhere, then update again"},
      {"files at the targets are replaced",
       {"a.bin", "Game/b.bin"},
       {},
       {"a.bin", "Game/b.bin"},
       ""},
      {"nothing there yet", {}, {}, {"new/deep/c.bin"}, ""},
      {"a folder where the deletes remove a file",
       {"Movies/intro.mp4/notes.txt"},
       {"Movies/intro.mp4"},
       {},
       "the update removes the old build's file " + r +
           "/Movies/intro.mp4, but it is a folder that holds " + r +
           "/Movies/intro.mp4/notes.txt, which is not part of the game: move it elsewhere, then "
           "update again"},
      {"an empty folder where the deletes remove a file",
       {"Movies/intro.mp4/"},
       {"Movies/intro.mp4"},
       {},
       "the update removes the old build's file " + r +
           "/Movies/intro.mp4, but it is an empty folder, which is not part of the game: move it "
           "elsewhere, then update again"},
      {"a file where a folder of the deletes was",
       {"Movies"},
       {"Movies/intro.mp4"},
       {},
       "the update removes the old build's file " + r + "/Movies/intro.mp4, but " + r +
           "/Movies is a file, which is not part of the game: move it elsewhere, then update "
           "again"},
      {"files the deletes remove, or that are gone",
       {"Movies/a.mp4"},
       {"Movies/a.mp4", "b/c"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // Made explicitly, since some cases list no files at all and the snapshot still needs a folder
    // to look at.
    fs::create_directories(root_);
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        fs::create_directories(at(f));
      } else {
        put_file(at(f), "x", 0644);
      }
    }
    Journal j = journal();
    j.deletes = c.deletes;
    j.moves = c.moves;
    const Tree before = tree();
    Status st = check_journal_fits(root_, j);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), UpdateError::refused(c.error));
    }
    // Compared for the cases that fit as well as for those refused, because the check runs before
    // the commit point and must leave the folder as it found it.
    EXPECT_EQ(tree(), before);
  }

  // A link to a folder on the way will do: the moves follow it.
  fs::remove_all(root_);
  fs::create_directories(root_);
  // Lies in the same temporary folder as the install, so the target is on the same file system as
  // staging. The later check for another drive follows the link too and would refuse a target
  // elsewhere.
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", at("Game"));
  Journal j = journal();
  j.deletes = {};
  j.moves = {"Game/a.bin"};
  EXPECT_TRUE(check_journal_fits(root_, j).ok());
}

TEST_F(JournalTest, OnlyTheDeletingStateDeletes) {
  // The state is compared exactly: another case, a trailing space or an empty text does not start
  // the deletes, and a state that is not understood leads to the course that removes no old files.
  for (const char* state_name : {"moving", "DELETING", "", "deleting "}) {
    SCOPED_TRACE(state_name);
    fs::remove_all(root_);
    prepare(journal(state_name));
    ASSERT_TRUE(recover_journal(root_).ok());
    // The files listed in `deletes` survive here, so the result is not final_tree() and is checked
    // file by file.
    EXPECT_EQ(file_text(at("readme.txt")), "readme");
    EXPECT_EQ(file_text(at("Game/Content/Legacy/old.pak")), "old pak");
    EXPECT_EQ(file_text(at("Game/Content/Paks/b.pak")), "new b") << "the moves still happen";
  }
}

TEST_F(JournalTest, UnusableJournalStopsAndStays) {
  const struct {
    const char* name;
    std::string_view state;
    // Bad deletes and moves go to the front of their lists, so that they are met before any good
    // entry is carried out. The bad mode change comes after the moves have run, which is why that
    // case uses the moving state, in which readme.txt stays anyway.
    std::function<void(Journal&)> change;
    // In the long schema the first characters take 1 + 1 + 2 bytes and 60 letters follow, so 64 of
    // its 1004 bytes are quoted, with controls escaped and "..." after the closing quote.
    std::string error;  // the whole Malformed text
  } cases[] = {
      {"schema /2", kJournalDeleting, [](Journal& j) { j.schema = "brackenhue.ue5.journal/2"; },
       "the build data is malformed: unknown journal schema \"brackenhue.ue5.journal/2\""},
      {"schema long and with controls", kJournalDeleting,
       [](Journal& j) { j.schema = "j\x7f\xc2\x9b" + std::string(1000, 'j'); },
       "the build data is malformed: unknown journal schema \"j\\u007f\\u009b" +
           std::string(60, 'j') + "\"..."},
      {"a delete with controls", kJournalDeleting,
       [](Journal& j) { j.deletes.insert(j.deletes.begin(), "old\x7f\xc2\x9b.txt"); },
       "the build data is malformed: old\\u007f\\u009b.txt: not printable ASCII"},
      {"a delete outside the folder", kJournalDeleting,
       [](Journal& j) { j.deletes.insert(j.deletes.begin(), "../outside.txt"); },
       "the build data is malformed: " + safe_join("/r", "../outside.txt").error().message()},
      {"a move into the state folder", kJournalMoving,
       [](Journal& j) { j.moves.insert(j.moves.begin(), ".brackenhue/installed.json"); },
       "the build data is malformed: " +
           safe_join("/r", ".brackenhue/installed.json").error().message()},
      {"a mode change of an absolute path", kJournalMoving,
       [](Journal& j) { j.chmod.emplace_back("/etc/passwd", true); },
       "the build data is malformed: " + safe_join("/r", "/etc/passwd").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Journal j = journal(c.state);
    c.change(j);
    prepare(j);
    // Read back to show that a failed replay does not rewrite the journal: the state changes on
    // disk only after the last delete has succeeded.
    const std::string text = file_text(state("journal.json"));
    auto r = recover_journal(root_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(file_text(state("journal.json")), text) << "the journal stays";
    EXPECT_EQ(file_text(at("readme.txt")), "readme");
  }

  fs::remove_all(root_);
  prepare();
  put_file(state("journal.json"), "{\"schema\": ");
  const Tree before = tree();
  auto r = recover_journal(root_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("the build data is malformed: journal.json: ", 0), 0u)
      << r.error().text();
  // message() is the text without the "the build data is malformed: " prefix that text() puts in
  // front, and it carries the parser's own message unchanged.
  EXPECT_EQ(r.error().message(), "journal.json: " + parse_journal("{\"schema\": ").error().message);
  EXPECT_EQ(tree(), before);
}

// Only "does not exist" counts as absent: a journal or record that exists
// but cannot be looked at stops the operation instead of being skipped.
TEST_F(JournalTest, UnreadableIsAnErrorNotAbsent) {
  prepare();
  fs::remove(state("journal.json"));
  // The link's relative target is its own name, so following it can only fail with a loop.
  // Treating that failure as "no journal" would skip a commit that may be half done.
  fs::create_symlink("journal.json", state("journal.json"));  // a link loop
  auto r = recover_journal(root_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(r.error().text(), "the build data is malformed: " + shown_path(state("journal.json")) +
                                  " is a link, not a file: remove it, then try again");

  fs::remove(state("installed.json"));
  fs::create_symlink("installed.json", state("installed.json"));
  auto installed = read_installed(root_);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().kind(), ErrorKind::kMalformed);

  // A staged file that cannot be looked at is not "moved by an earlier run".
  fs::remove_all(root_);
  prepare();
  fs::remove(staged("Game/Content/Paks/a.pak"));
  // Again a link to itself, this time in staging. If it were taken for a missing file, the replay
  // would compare the target, find the old bytes and remove a.pak; instead the lookup fails and
  // the old file stays.
  fs::create_symlink("a.pak", staged("Game/Content/Paks/a.pak"));
  const std::string journal_text = file_text(state("journal.json"));
  auto applied = recover_journal(root_);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().os_error(), ELOOP);
  EXPECT_EQ(file_text(at("Game/Content/Paks/a.pak")), "old a");
  // The deletes are already done by now and the state on disk is "moving"; what matters is that
  // the journal is still there for the next replay to go on from.
  EXPECT_TRUE(fs::exists(state("journal.json")));
}

TEST_F(JournalTest, ReadInstalled) {
  EXPECT_FALSE(read_installed(root_)->has_value()) << "no folder";
  fs::create_directories(state_dir(root_));
  EXPECT_FALSE(read_installed(root_)->has_value()) << "no record";
  fs::remove(state_dir(root_));
  // The same layout for which recover_journal answers false. Here it must be an error, since
  // answering "nothing installed" would hide a state folder that cannot be used.
  put_file(state_dir(root_), "x");
  auto file = read_installed(root_);
  ASSERT_FALSE(file.ok()) << ".brackenhue is a file";
  EXPECT_EQ(file.error().text(), "the build data is malformed: " + shown_path(state_dir(root_)) +
                                     " is a file, not a folder: remove it, then try again");
  fs::remove(state_dir(root_));

  install_old_build();
  auto good = read_installed(root_);
  ASSERT_TRUE(good.ok()) << good.error().text();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->first, installed_for("b1", old_gz_));
  EXPECT_EQ((*good)->second.build_id, "b1");
  EXPECT_EQ(*read_installed_manifest_bytes(root_), old_gz_);

  std::string changed = old_gz_;
  // Flips a single bit in the middle, which keeps the length. The digest check comes before
  // unpacking, so the answer is the mismatch text and not a gzip error.
  changed[changed.size() / 2] ^= 1;
  Installed upper = installed_for("b1", old_gz_);
  // The digests are compared as text, so the same value in upper-case hex does not match.
  for (char& ch : upper.manifest_sha256) ch = static_cast<char>(toupper(ch));
  Installed v2 = installed_for("b1", old_gz_);
  v2.schema = "brackenhue.ue5.installed/2";
  // Its case records the digest of this very text, so the digest check passes and the failure
  // comes from read_manifest itself.
  const std::string not_gzip = "{\"not\": \"gzip\"}";
  const std::string mismatch =
      "the build data is malformed: the installed manifest does not match installed.json: "
      "uninstall and install again";
  const struct {
    const char* name;
    std::string record;                   // installed.json
    std::optional<std::string> manifest;  // manifest.json.gz; none: missing
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"manifest missing", write_installed_json(installed_for("b1", old_gz_)), std::nullopt,
       ErrorKind::kIo, shown_path(state("manifest.json.gz")) + ": " + os_error_text(ENOENT)},
      {"one byte changed", write_installed_json(installed_for("b1", old_gz_)), changed,
       ErrorKind::kMalformed, mismatch},
      {"upper-case digest", write_installed_json(upper), old_gz_, ErrorKind::kMalformed, mismatch},
      {"schema /2", write_installed_json(v2), old_gz_, ErrorKind::kMalformed,
       "the build data is malformed: unknown installed schema "
       "\"brackenhue.ue5.installed/2\""},
      {"not JSON", "installed", old_gz_, ErrorKind::kMalformed,
       "the build data is malformed: installed.json: " +
           parse_installed("installed").error().message},
      {"manifest not gzip", write_installed_json(installed_for("b1", not_gzip)), not_gzip,
       ErrorKind::kMalformed, read_manifest(not_gzip).error().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(state("installed.json"), c.record);
    fs::remove(state("manifest.json.gz"));
    if (c.manifest) put_file(state("manifest.json.gz"), *c.manifest);
    // When the manifest is missing or does not match, the first read looks like a commit under
    // way. With no journal to replay, the reader looks again, then takes the folder's lock and
    // reads a last time; the error expected here is that last answer.
    auto r = read_installed(root_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }

  fs::remove(state("installed.json"));
  fs::create_directory(state("installed.json"));
  auto dir = read_installed(root_);
  ASSERT_FALSE(dir.ok()) << "a record that cannot be read is not a missing one";
  EXPECT_EQ(dir.error().text(),
            "the build data is malformed: " + shown_path(state("installed.json")) +
                " is a folder, not a file: remove it, then try again");
}

// A record that is a FIFO, a socket or a link is refused at once with a
// text that names it: nothing waits on a FIFO for a writer that never
// comes (before, check and status hung in open for good), and nothing is
// read through a link.
TEST_F(JournalTest, ARecordOfTheWrongTypeIsNamedAtOnce) {
  const struct {
    const char* name;
    mode_t type;  // S_IFIFO, S_IFLNK or S_IFDIR
    const char* kind;
  } cases[] = {
      {"installed.json", S_IFIFO, "a FIFO"},     {"manifest.json.gz", S_IFIFO, "a FIFO"},
      {"journal.json", S_IFIFO, "a FIFO"},       {"manifest.json.gz", S_IFLNK, "a link"},
      {"manifest.json.gz", S_IFDIR, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    install_old_build();
    const fs::path p = state(c.name);
    // Read before the removal below, because in some cases the manifest is the very file being
    // replaced.
    const std::string moved = testing::file_text(state("manifest.json.gz"));
    fs::remove(p);
    if (c.type == S_IFIFO) {
      // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a
      // reader that opened it that way would hang the test instead of failing it.
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else if (c.type == S_IFLNK) {
      // The link leads to the correct manifest bytes, so the digest would match if it were
      // followed; the refusal can only come from its being a link.
      put_file(tmp_.path() / "elsewhere.gz", moved);
      fs::create_symlink(tmp_.path() / "elsewhere.gz", p);
    } else {
      fs::create_directory(p);
    }
    const std::string text = "the build data is malformed: " + shown_path(p) + " is " + c.kind +
                             ", not a file: remove it, then try again";
    Result<bool> replayed = recover_journal(root_, FolderLockWait::none());
    auto installed = read_installed(root_, FolderLockWait::none());
    if (std::string_view(c.name) == "journal.json") {
      ASSERT_FALSE(replayed.ok());
      EXPECT_EQ(replayed.error().text(), text);
      // The records agree, so this reader answers from its first look and does not turn to the
      // journal; only the replay stumbles over the FIFO.
      ASSERT_TRUE(installed.ok()) << installed.error().text();
    } else {
      EXPECT_TRUE(replayed.ok());
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().text(), text);
    }
  }
}

// Kill a replay at every change it makes; the next replay must still end in
// the finished commit. Then the same with a second crash during the repair.
TEST_F(JournalTest, CrashAtEveryChangeOfTheReplay) {
  // Crashes after the journal is gone leave staging leftovers, which the next
  // update reuses or removes; everything else must be exact.
  auto without_staging = [](Tree t) {
    for (auto it = t.begin(); it != t.end();) {
      // erase returns the next entry, so the iterator is advanced exactly once either way. The
      // tree is taken by value, which leaves the caller's snapshot whole.
      it = it->first.rfind(".brackenhue/staging", 0) == 0 ? t.erase(it) : std::next(it);
    }
    return t;
  };
  // Runs in a child because the hook kills the process it is armed in. Exit code 2 marks a replay
  // that returned an error, so it cannot be mistaken for the intended kill.
  auto crash_recover = [this](int64_t allowed) {
    return testing::run_in_child([&] {
      testing::arm_crash_after(allowed);
      if (!recover_journal(root_).ok()) ::_exit(2);
    });
  };

  prepare();
  // An allowance that is not reached in practice: the replay runs to its end and only the changes
  // are counted, which gives the loops below their bounds.
  testing::arm_crash_after(INT64_MAX);
  ASSERT_TRUE(recover_journal(root_).ok());
  const int64_t changes = testing::mutations_so_far();
  testing::disarm();
  expect_final();
  // Guards the test itself: if the changes were no longer counted, the loop would shrink to its
  // uninterrupted case and pass without a single crash.
  ASSERT_GT(changes, 20);

  // Runs up to and including `changes`. A child allowed that many must finish by itself with exit
  // code 0, which shows that the count is exact and that no change went untested.
  for (int64_t n = 0; n <= changes; ++n) {
    SCOPED_TRACE("killed after " + std::to_string(n) + " changes");
    fs::remove_all(root_);
    prepare();
    auto end = crash_recover(n);
    if (n == changes) {
      EXPECT_FALSE(end.killed);
      EXPECT_EQ(end.exit_code, 0);
    } else {
      ASSERT_TRUE(end.killed) << "exit " << end.exit_code << " signal " << end.signal;
    }
    auto again = recover_journal(root_);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(without_staging(tree()), final_tree()) << testing::describe(tree());
    // False when the kill fell after journal.json was removed. Staging may then remain, which is
    // why the tree comparison leaves it out.
    if (*again) {
      EXPECT_FALSE(fs::exists(staging_dir(root_))) << "a replay removes staging";
    }
  }

  // A sparser grid: each child costs a fork, which is slow under ASan.
  for (int64_t n = 1; n < changes; n += 5) {
    // The second run has less left to do than the first, so a large `m` may let it finish. Its
    // outcome is therefore ignored, and only the folder after the last replay counts.
    for (int64_t m = 0; m < changes; m += 4) {
      SCOPED_TRACE("killed after " + std::to_string(n) + ", then " + std::to_string(m));
      fs::remove_all(root_);
      prepare();
      ASSERT_TRUE(crash_recover(n).killed);
      (void)crash_recover(m);
      auto last = recover_journal(root_);
      ASSERT_TRUE(last.ok()) << last.error().text();
      EXPECT_EQ(without_staging(tree()), final_tree()) << testing::describe(tree());
    }
  }
}

}  // namespace
}  // namespace quarvelle
