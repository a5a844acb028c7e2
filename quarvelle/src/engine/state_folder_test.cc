/*
 * Checks the path helpers, atomic writes, renames, removals, mode changes and folder pruning
 * against real files in a temporary folder. The usual path is to lay out a small tree, call one
 * operation, then read back contents, modes or a snapshot of the tree, and on failure also the
 * error number and text. Crash behaviour is tested in a child process, so that the kill does not
 * end the test run. Some tests change the umask, the file-size limit or a signal handler, which
 * belong to the whole process, so these tests must not share a process with others running at the
 * same time.
 */
#include "quarvelle/src/engine/state_folder.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::mode_of;
using testing::put_file;
using testing::snapshot;

// GoogleTest builds a new fixture for each test, so no test sees files that another one left.
class StateFolderTest : public ::testing::Test {
 protected:
  // `rel` must be relative: joining an absolute path with `/` would discard the temporary folder
  // and point at the real file system.
  fs::path at(const char* rel) const { return tmp_.path() / rel; }
  testing::TempDir tmp_;
};

TEST_F(StateFolderTest, LayoutNames) {
  EXPECT_EQ(staging_dir("/r"), fs::path("/r/.brackenhue/staging"));
  EXPECT_EQ(staging_chunks_dir("/r"), fs::path("/r/.brackenhue/staging/chunks"));
  EXPECT_EQ(staging_files_dir("/r"), fs::path("/r/.brackenhue/staging/files"));
  EXPECT_EQ(state_dir("/r") / kJournalFileName, fs::path("/r/.brackenhue/journal.json"));
}

TEST_F(StateFolderTest, WriteAtomicMakesParentsAndReplacesWhole) {
  // The modes expected below depend on the mask: with 022, a folder's 0777 becomes 0755 and a
  // file's 0666 becomes 0644, whatever mask the run was started with.
  mode_t old_mask = ::umask(022);
  const fs::path z = at("root/x/y/z.json");
  ASSERT_TRUE(write_atomic(z, "first version").ok());
  EXPECT_EQ(file_text(z), "first version");
  EXPECT_EQ(mode_of(at("root/x")), 0755u);
  EXPECT_EQ(mode_of(at("root/x/y")), 0755u);
  EXPECT_EQ(mode_of(z), 0644u);
  // A longer leftover temporary file is truncated, not merged into.
  put_file(at("root/x/y/z.json.tmp"), "a much longer leftover from an earlier run");
  ASSERT_TRUE(write_atomic(z, "v2").ok());
  EXPECT_EQ(file_text(z), "v2");
  // The rename uses up the temporary name, so a successful write leaves nothing there.
  EXPECT_FALSE(fs::exists(at("root/x/y/z.json.tmp")));
  ::umask(old_mask);
}

// Lowers the file-size limit so that the next write fails (EFBIG) instead of
// raising SIGXFSZ; restores both on the way out.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // Only the soft limit goes down. The hard limit keeps its old value, so the destructor can
    // raise the soft one again without privileges.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(StateFolderTest, FailedWriteLeavesTheTempAndTheOldTarget) {
  const fs::path z = at("root/x/y/z.json");
  put_file(z, "old");
  {
    // The content is 29 bytes, so it cannot fit in 4 and writing the temporary file fails before
    // any rename. The block ends the limit before the checks and the second write.
    FileSizeLimit limit(4);
    Status s = write_atomic(z, "new content that does not fit");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(s.error().os_error(), EFBIG);
  }
  EXPECT_EQ(file_text(z), "old");
  EXPECT_TRUE(fs::exists(at("root/x/y/z.json.tmp")));
  ASSERT_TRUE(write_atomic(z, "new").ok()) << "the next write replaces the leftover";
  EXPECT_EQ(file_text(z), "new");
  EXPECT_FALSE(fs::exists(at("root/x/y/z.json.tmp")));
}

// Killed at any change, write_atomic leaves the target either old or new,
// never a mix, and the next write finishes the job.
TEST_F(StateFolderTest, WriteAtomicCrashAtEveryStep) {
  const fs::path z = at("root/z.json");
  int64_t n = 0;
  for (;; ++n) {
    // A bound, so that a child killed on every round fails the test instead of looping forever.
    ASSERT_LT(n, 20);
    put_file(z, "old");
    // `n` is how many changes the child may make before it is killed. `_exit(2)` reports a failed
    // write without running the parent's exit handlers in the child, and the check below rejects
    // that code.
    auto end = testing::run_in_child([&] {
      testing::arm_crash_after(n);
      if (!write_atomic(z, "new").ok()) ::_exit(2);
    });
    ASSERT_TRUE(end.killed || end.exit_code == 0) << n;
    // The first child that survives has made every change, so `n` is then the number of changes in
    // one whole write.
    if (!end.killed) break;
    EXPECT_EQ(file_text(z), "old") << "killed after " << n << " changes";
    // Besides proving recovery, this clears the killed child's temporary file, so the next round
    // starts without a leftover.
    ASSERT_TRUE(write_atomic(z, "new").ok());
    EXPECT_EQ(file_text(z), "new");
  }
  EXPECT_EQ(n, 4) << "open, write, flush, rename";
  EXPECT_EQ(file_text(z), "new");
  EXPECT_FALSE(fs::exists(at("root/z.json.tmp")));
}

// A path in a file-error text is an outside value like any other: a
// right-to-left override, a line break, a literal backslash escape or an
// invalid byte in it is escaped, and a path of kilobytes is cut.
TEST_F(StateFolderTest, PathsInErrorTextsAreShownValues) {
  const std::string denied = ": " + os_error_text(EACCES);
  const std::string long_path = "/" + std::string(3800, 'p');
  // The first path is split into two literals because a hex escape takes every hex digit that
  // follows: the `b` would otherwise become part of `\xae`.
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/games/a\xe2\x80\xae"
       "b\nc",
       "/games/a\\u202eb\\nc"},
      {"/games/\\u000a", "/games/\\\\u000a"},
      {"/games/\xff", "/games/\xef\xbf\xbd"},
      {long_path, long_path.substr(0, kShownPathBytes) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(io_error_at(c.path, UpdateError::io(EACCES)).text(), c.shown + denied);
    EXPECT_EQ(shown_path(c.path), c.shown);
  }
  Status s = rename_with_context(at("missing\nname"), at("b"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), shown_path(at("missing\nname")) + " -> " + at("b").string() + ": " +
                                  os_error_text(ENOENT));
  // Looks for a backslash followed by `n`, spelled out here, so the escaping is checked without
  // relying on `shown_path`.
  EXPECT_NE(s.error().text().find("missing\\nname"), std::string::npos);
}

TEST_F(StateFolderTest, RenameWithContextNamesBothPaths) {
  put_file(at("a"), "A");
  put_file(at("b"), "B");
  ASSERT_TRUE(rename_with_context(at("a"), at("b")).ok());
  EXPECT_EQ(file_text(at("b")), "A");
  // The first rename moved `a` away, so the source is now missing.
  Status s = rename_with_context(at("a"), at("c"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(s.error().os_error(), ENOENT);
  EXPECT_EQ(s.error().text(),
            at("a").string() + " -> " + at("c").string() + ": " + os_error_text(ENOENT));
}

TEST_F(StateFolderTest, RemoveFileIfPresent) {
  put_file(at("f"), "x");
  fs::create_directory(at("d"));
  EXPECT_TRUE(remove_file_if_present(at("f")).ok());
  EXPECT_FALSE(fs::exists(at("f")));
  EXPECT_TRUE(remove_file_if_present(at("f")).ok()) << "not there counts as removed";
  Status s = remove_file_if_present(at("d"));
  ASSERT_FALSE(s.ok());
  // Systems differ in the error number for unlinking a folder, so the text is compared with
  // whichever number came back.
  EXPECT_EQ(s.error().text(), at("d").string() + ": " + os_error_text(s.error().os_error()));
  EXPECT_TRUE(fs::is_directory(at("d")));
  put_file(at("g"), "x");
  // `g` is a regular file, so the lookup of `g/h` fails with ENOTDIR rather than ENOENT.
  Status below_file = remove_file_if_present(at("g/h"));
  ASSERT_FALSE(below_file.ok()) << "only ENOENT means not there";
  EXPECT_EQ(below_file.error().os_error(), ENOTDIR);
}

TEST_F(StateFolderTest, SetExecModeIsExactAndSkipsWhatIsNotThere) {
  // A mask of 077 would cut 0755 down to 0700 if the mode were subject to it.
  mode_t old_mask = ::umask(077);
  put_file(at("f"), "x", 0600);
  fs::create_symlink(at("f"), at("link"));
  fs::create_symlink(at("none"), at("dangling"));
  ASSERT_TRUE(set_exec_mode(at("f"), true).ok());
  EXPECT_EQ(mode_of(at("f")), 0755u) << "the mask does not apply";
  // A link is left as it is: what it points to may lie outside the
  // install, and its mode is not the launcher's.
  ASSERT_TRUE(set_exec_mode(at("link"), false).ok());
  EXPECT_EQ(mode_of(at("f")), 0755u) << "the link's target was changed";
  ASSERT_TRUE(set_exec_mode(at("f"), false).ok());
  EXPECT_EQ(mode_of(at("f")), 0644u);
  const testing::Tree before = snapshot(tmp_.path());
  EXPECT_TRUE(set_exec_mode(at("none"), true).ok());
  EXPECT_TRUE(set_exec_mode(at("dangling"), true).ok());
  EXPECT_EQ(snapshot(tmp_.path()), before) << "nothing created";
  ::umask(old_mask);
}

TEST_F(StateFolderTest, PruneEmptyDirs) {
  const struct {
    const char* name;
    std::vector<const char*> files;  // made before, under the temp folder
    std::vector<const char*> dirs;
    const char* root;
    const char* removed;
    // Relative to the temporary folder, and present before the call. The rest of the tree must
    // stay.
    std::vector<const char*> gone;  // folders that must be gone after
  } cases[] = {
      {"empty chain up to the root",
       {},
       {"root/a/b"},
       "root",
       "root/a/b/c.pak",
       {"root/a/b", "root/a"}},
      {"stops at the first folder that holds something",
       {"root/a/keep"},
       {"root/a/b/c"},
       "root",
       "root/a/b/c/d.pak",
       {"root/a/b/c", "root/a/b"}},
      {"an empty root stays", {}, {"root"}, "root", "root/top.pak", {}},
      {"root written with a trailing slash", {}, {"root/a"}, "root/", "root/a/x", {"root/a"}},
      {"root written with a dot", {}, {"root/a"}, "root/.", "root/a/x", {"root/a"}},
      {"a file outside the root", {}, {"other/a", "root"}, "root", "other/a/x", {}},
      {"a way out through ..", {}, {"out/a", "root/a"}, "root", "root/a/../../out/a/x", {}},
      {"the removed folder's parent is gone", {}, {"root"}, "root", "root/gone/x", {}},
      {"a prune cut short is finished above the gone folder",
       {},
       {"root/a"},
       "root",
       "root/a/b/c.pak",
       {"root/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, since the cases reuse names such as `root/a`.
    testing::TempDir tmp;
    const fs::path base = tmp.path();
    for (const char* f : c.files) put_file(base / f, "x");
    for (const char* d : c.dirs) fs::create_directories(base / d);
    testing::Tree want = snapshot(base);
    // Erasing must find exactly one entry, so a misspelt or never created folder in the table
    // fails here.
    for (const char* g : c.gone) ASSERT_EQ(want.erase(fs::path(g).generic_string()), 1u) << g;
    // The file is gone already: only its folders are pruned.
    ASSERT_TRUE(remove_installed_file(base / c.root, base / c.removed).ok());
    // Comparing whole trees also catches a folder removed in excess. In the cut-short case
    // `root/a/b` is already missing, yet `root/a` must go and `root` must stay.
    EXPECT_EQ(snapshot(base), want) << testing::describe(snapshot(base));
  }
}

}  // namespace
}  // namespace quarvelle
