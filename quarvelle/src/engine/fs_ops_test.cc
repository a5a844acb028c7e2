/*
 * Checks the file operations layer against a real temporary folder: each test builds a small tree,
 * runs operations on it, then looks at what is left on the drive and at the error number reported.
 * Most trees are built and moved with std::filesystem or the fixture helpers, so the setup is
 * independent of the operations under test. Two tests change process-wide state through
 * UmaskScope, and the crash seam is process-wide too, so a test has to arm it, run its operations
 * and disarm it in that order. Tests that need a process to die or to run as another user do that
 * part through the fixture and judge the result afterwards.
 */
#include "quarvelle/src/engine/fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::mode_of;
using testing::put_file;

// Sets the process's file-mode mask for one test and restores it.
class UmaskScope {
 public:
  // umask(2) installs the new mask and returns the previous one in the same call, which is the
  // only way it offers to learn the old value. The mask belongs to the whole process, so scopes
  // must end in reverse order and no other thread should create files meanwhile.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own TempDir
// and nothing left from another test.
class FsOpsTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from the test body before any disarm() written there, and an armed
  // seam would go on counting in the next test; this runs in either case.
  void TearDown() override { testing::disarm(); }
  // `rel` must be relative: with operator/ an absolute path would replace the temporary folder
  // instead of being placed below it.
  fs::path at(const char* rel) const { return tmp_.path() / rel; }
  testing::TempDir tmp_;
};

TEST_F(FsOpsTest, MakeDirsCreatesEveryMissingLevelUnderTheMask) {
  // With mask 027 a folder asked for as 0777 comes out as 0777 & ~027 = 0750. Intermediate levels
  // are checked as well as the last one.
  UmaskScope mask(027);
  ASSERT_TRUE(make_dirs(at("a/b/c")).ok());
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(at(p))) << p;
    EXPECT_EQ(mode_of(at(p)), 0750u) << p;
  }
  // Existing folders, a trailing slash and a link to a folder are all fine.
  EXPECT_TRUE(make_dirs(at("a/b/c")).ok());
  EXPECT_TRUE(make_dirs(at("a/b/d/")).ok());
  fs::create_directory_symlink(at("a/b"), at("link"));
  EXPECT_TRUE(make_dirs(at("link")).ok());
  // The missing level is created behind the link, so `e` has to appear in a/b.
  EXPECT_TRUE(make_dirs(at("link/e")).ok());
  EXPECT_TRUE(fs::is_directory(at("a/b/e")));
}

TEST_F(FsOpsTest, MakeDirsRefusesAFileInTheWay) {
  put_file(at("f"), "x");
  Status same = make_dirs(at("f"));
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(same.error().os_error(), EEXIST);
  // The error depends on where the file stands: as the last component it gives EEXIST, as an
  // ancestor ENOTDIR.
  Status below = make_dirs(at("f/g/h"));
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().os_error(), ENOTDIR);
  EXPECT_EQ(file_text(at("f")), "x");
}

TEST_F(FsOpsTest, WriteKeepTruncateLengthAndPosition) {
  UmaskScope mask(022);
  {
    auto fd = open_for_write(at("f"), OpenMode::kTruncate);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(write_all(*fd, "hello world").ok());
    ASSERT_TRUE(full_flush(*fd).ok());
    ASSERT_TRUE(fd->close().ok());
    EXPECT_FALSE(fd->valid());
  }
  EXPECT_EQ(mode_of(at("f")), 0644u);
  {
    // Keep: the bytes stay, writing starts at 0; then cut and continue at 3.
    auto fd = open_for_write(at("f"), OpenMode::kKeep);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(write_all(*fd, "J").ok());
    EXPECT_EQ(file_text(at("f")), "Jello world");
    // ftruncate leaves the descriptor's position alone, and it is 1 after writing "J". The seek is
    // therefore needed: "Jello" with "LO!" written at 3 becomes "JelLO!", one byte past the cut;
    // without the seek it would be "JLO!o".
    ASSERT_TRUE(set_length(*fd, 5).ok());
    ASSERT_TRUE(seek_to(*fd, 3).ok());
    ASSERT_TRUE(write_all(*fd, "LO!").ok());
  }
  EXPECT_EQ(file_text(at("f")), "JelLO!");
  {
    // Nothing is written here, so the empty file below shows that opening alone cuts it.
    auto fd = open_for_write(at("f"), OpenMode::kTruncate);
    ASSERT_TRUE(fd.ok());
  }
  EXPECT_EQ(file_text(at("f")), "");
  auto fd = open_for_write(at("f"), OpenMode::kKeep);
  ASSERT_TRUE(fd.ok());
  // 2^63 is one more than a signed 64-bit file offset can hold, so the length has to be refused
  // rather than turn negative in a cast.
  EXPECT_EQ(set_length(*fd, uint64_t{1} << 63).error().os_error(), EFBIG);
}

TEST_F(FsOpsTest, ReadFileGivesTheWholeContent) {
  std::string big(200000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once. A reader that
  // stopped at a zero byte or altered line ends would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put_file(at("big"), big);
  put_file(at("empty"), "");
  EXPECT_EQ(*read_file(at("big")), big);
  EXPECT_EQ(*read_file(at("empty")), "");
}

TEST_F(FsOpsTest, FailuresKeepTheSystemErrorNumber) {
  put_file(at("full/x"), "x");
  put_file(at("file"), "x");
  // Each row is one operation and the errno it must report. The lambdas that open or read drop the
  // value of a success and return an empty Status, so all rows have the same type. EISDIR for
  // unlinking a folder is Linux's answer; POSIX names EPERM.
  const struct {
    const char* name;
    std::function<Status()> op;
    int os_error;
  } cases[] = {
      {"rename missing", [&] { return rename_path(at("none"), at("other")); }, ENOENT},
      {"remove missing", [&] { return remove_file(at("none")); }, ENOENT},
      {"remove a folder as a file", [&] { return remove_file(at("full")); }, EISDIR},
      {"rmdir non-empty", [&] { return remove_dir(at("full")); }, ENOTEMPTY},
      {"rmdir a file", [&] { return remove_dir(at("file")); }, ENOTDIR},
      {"chmod missing", [&] { return set_mode(at("none"), 0644); }, ENOENT},
      {"open a folder for writing",
       [&]() -> Status {
         auto fd = open_for_write(at("full"), OpenMode::kKeep);
         if (fd.ok()) return {};
         return std::move(fd).error();
       },
       EISDIR},
      {"read missing",
       [&]() -> Status {
         auto r = read_file(at("none"));
         if (r.ok()) return {};
         return std::move(r).error();
       },
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(s.error().os_error(), c.os_error);
    // The text must be the system's wording alone, because callers add their own.
    EXPECT_EQ(s.error().text(), os_error_text(c.os_error));
  }
  EXPECT_EQ(file_text(at("full/x")), "x");
  EXPECT_EQ(file_text(at("file")), "x");
}

TEST_F(FsOpsTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  put_file(at("outside/keep"), "keep");
  put_file(at("t/a/b/c"), "c");
  put_file(at("t/top"), "top");
  fs::create_directories(at("t/empty/deeper"));
  fs::create_directory_symlink(at("outside"), at("t/a/to-outside"));
  fs::create_symlink(at("outside/keep"), at("t/file-link"));
  ASSERT_TRUE(remove_tree(at("t")).ok());
  // symlink_status looks at the entry itself; a plain exists() would follow a link and report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("t"))));
  EXPECT_EQ(file_text(at("outside/keep")), "keep");
  EXPECT_TRUE(remove_tree(at("t")).ok()) << "a missing tree is already removed";
  put_file(at("single"), "s");
  EXPECT_TRUE(remove_tree(at("single")).ok());
  EXPECT_FALSE(fs::exists(at("single")));
}

// The one tree remover works through descriptors: a folder on its way,
// renamed and replaced by a link while it removes (at its first change,
// through the seam), never leads it outside the tree; the folder moved
// aside is emptied through the descriptor it holds.
TEST_F(FsOpsTest, RemoveTreeNeverFollowsALinkSwappedInMeanwhile) {
  // The same relative path c/x2 exists in `outside` and in t/b, so a remover that looked up
  // "t/b/c/x2" by path after the swap would delete this file.
  put_file(at("outside/c/x2"), "the player's own");
  put_file(at("t/b/c/x1"), "1");
  put_file(at("t/b/c/x2"), "2");
  bool swapped = false;
  testing::before_each_change([&] {
    // std::exchange returns the old value, so only the first change gets past this line. That
    // change must be the removal of x1 or x2, since a folder can go only once it is empty; by then
    // the remover already holds the folders on the way open.
    if (std::exchange(swapped, true)) return;
    fs::rename(at("t/b"), at("t/moved"));
    fs::create_directory_symlink(at("outside"), at("t/b"));
  });
  // The hook runs only while the seam is armed; this count is never reached, so nothing is killed.
  testing::arm_crash_after(INT64_MAX);
  const Status removed = remove_tree(at("t"));
  testing::disarm();
  // The hook refers to the local `swapped`, and TearDown only disarms, so it must be cleared
  // before the test returns.
  testing::before_each_change(nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(file_text(at("outside/c/x2")), "the player's own");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("t/b"))));
  EXPECT_TRUE(fs::is_empty(at("t/moved")));
  // The folder moved in meanwhile keeps its parent: that is the failure.
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().os_error(), ENOTEMPTY);
}

// Folders of the running user's own that their owner may not write, read
// or search (a licenses/ at 0555, a folder at 0) are opened up and
// emptied. Run with the user's rights: root's pass over the modes.
TEST_F(FsOpsTest, RemoveTreeOpensUpTheUsersOwnClosedFolders) {
  const fs::path own = at("own");
  put_file(own / "t" / "licenses" / "OFL.txt", "x");
  put_file(own / "t" / "closed" / "inside", "x");
  // The files must exist before the modes are closed. Each mode blocks a different step: 0555
  // forbids removing entries, 0 forbids even listing, and 0500 on `t` forbids removing the two
  // subfolders.
  ASSERT_EQ(::chmod((own / "t" / "licenses").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((own / "t" / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((own / "t").c_str(), 0500), 0);
  // Gives the outcome as text, empty for success, so that it can also be passed back from the run
  // as another user.
  auto remove = [&]() -> std::string {
    const Status removed = remove_tree(own / "t");
    if (!removed.ok()) return removed.error().text();
    return fs::exists(own / "t") ? "still there" : "";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(remove(), "");
    return;
  }
  // The other user needs search permission on the temporary folder to reach `own`. Removing `t`
  // also takes write permission on its parent, which is why `own` is handed over and not just `t`.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  testing::give_tree_to(own, 65534);
  testing::UserEnd end = testing::run_as_user(65534, remove);
  ASSERT_TRUE(end.ran) << end.text;
  EXPECT_EQ(end.text, "");
}

// The operations in an open folder look each name up there alone and
// never through a link, whatever the folder's path comes to name.
TEST_F(FsOpsTest, OperationsInAnOpenFolderNeverFollowALink) {
  put_file(at("outside/keep"), "keep");
  put_file(at("t/sub/file"), "f");
  fs::create_directory_symlink(at("outside"), at("t/to-outside"));
  // The descriptor of the temporary folder is closed at the end of this statement; `t` stays
  // usable because an open folder does not depend on its parent's descriptor.
  auto t = open_dir_at(UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY)), "t");
  ASSERT_TRUE(t.ok());
  // The folder moves; the descriptor still reaches it.
  fs::rename(at("t"), at("moved"));
  const std::vector<std::string> names = {"sub", "to-outside"};
  EXPECT_EQ(list_dir_at(*t).value(), names);
  EXPECT_EQ(list_dir_at(*t).value(), names) << "listing leaves nothing behind for the next";

  auto link = open_dir_at(*t, "to-outside");
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().os_error() == ELOOP || link.error().os_error() == ENOTDIR);
  // rmdir semantics do not follow the link, so even a link to a folder is "not a folder".
  EXPECT_EQ(remove_at(*t, "to-outside", true).error().os_error(), ENOTDIR);
  EXPECT_TRUE(remove_at(*t, "to-outside", false).ok());
  EXPECT_EQ(file_text(at("outside/keep")), "keep");

  EXPECT_EQ(remove_at(*t, "sub", true).error().os_error(), ENOTEMPTY);
  auto sub = open_dir_at(*t, "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(remove_at(*sub, "file", false).ok());
  EXPECT_TRUE(remove_at(*t, "sub", true).ok());
  EXPECT_TRUE(list_dir_at(*t).value().empty());
  EXPECT_TRUE(fs::is_empty(at("moved")));
}

TEST_F(FsOpsTest, IsFileWithLenFollowsLinksAndNeverFails) {
  put_file(at("f"), "12345");
  put_file(at("empty"), "");
  fs::create_directory(at("d"));
  fs::create_symlink(at("f"), at("link"));
  fs::create_symlink(at("none"), at("dangling"));
  fs::create_symlink(at("loop"), at("loop"));
  // A folder must report length 0 although stat gives it a size, and a link to itself or a path
  // below a file must give the same plain answer as a missing one.
  const struct {
    const char* rel;
    FileLen want;
  } cases[] = {
      {"f", {true, 5}},     {"empty", {true, 0}},     {"link", {true, 5}},  {"d", {false, 0}},
      {"none", {false, 0}}, {"dangling", {false, 0}}, {"loop", {false, 0}}, {"f/below", {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_file_with_len(at(c.rel)), c.want) << c.rel;
  }
}

TEST_F(FsOpsTest, PathExistsTellsAbsentFromUnreadable) {
  put_file(at("f"), "x");
  fs::create_symlink(at("loop"), at("loop"));
  EXPECT_TRUE(*path_exists(at("f")));
  EXPECT_FALSE(*path_exists(at("none")));
  EXPECT_FALSE(*path_exists(at("none/deeper")));
  EXPECT_FALSE(*path_exists(at("f/below"))) << "ENOTDIR means absent";
  auto loop = path_exists(at("loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().os_error(), ELOOP);
  // One byte over the longest allowed name: the lookup fails without saying whether anything
  // exists, so it must be an error and not false.
  auto too_long = path_exists(tmp_.path() / std::string(NAME_MAX + 1, 'n'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().os_error(), ENAMETOOLONG);
}

// How many changes each operation counts; reads count none.
TEST_F(FsOpsTest, SeamCountsEachChangeOnce) {
  put_file(at("src"), "s");
  put_file(at("tree/a/b"), "b");
  put_file(at("tree/c"), "c");
  // The rows run in order and build on each other: the second finds m/n/o made by the first, and
  // the second rename fails because the first took `src` away.
  const struct {
    const char* name;
    std::function<void()> op;
    int64_t changes;
  } cases[] = {
      {"make three folders", [&] { (void)make_dirs(at("m/n/o")); }, 3},
      {"make an existing folder", [&] { (void)make_dirs(at("m/n/o")); }, 0},
      {"open, write, flush, length",
       [&] {
         auto fd = open_for_write(at("w"), OpenMode::kTruncate);
         (void)write_all(*fd, "abc");
         (void)full_flush(*fd);
         (void)set_length(*fd, 1);
         (void)seek_to(*fd, 0);
       },
       4},
      {"rename", [&] { (void)rename_path(at("src"), at("dst")); }, 1},
      {"failed rename still counts", [&] { (void)rename_path(at("src"), at("dst")); }, 1},
      {"chmod", [&] { (void)set_mode(at("dst"), 0600); }, 1},
      {"remove file", [&] { (void)remove_file(at("dst")); }, 1},
      {"remove folder", [&] { (void)remove_dir(at("m/n/o")); }, 1},
      {"remove tree: 2 files, 2 folders", [&] { (void)remove_tree(at("tree")); }, 4},
      {"reads",
       [&] {
         (void)read_file(at("w"));
         (void)open_for_read(at("w"));
         (void)is_file_with_len(at("w"));
         (void)path_exists(at("w"));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arming sets the counter back to 0, so each row is counted by itself.
    testing::arm_crash_after(INT64_MAX);
    c.op();
    EXPECT_EQ(testing::mutations_so_far(), c.changes);
  }
  testing::disarm();
  (void)remove_file(at("w"));
  // disarm() keeps the counter's value, so this 0 relies on the last row being the one that counts
  // nothing.
  EXPECT_EQ(testing::mutations_so_far(), 0) << "disarmed: nothing counted";
}

// The seam kills the process before the fatal change touches the drive, and
// lets the allowed ones through.
TEST_F(FsOpsTest, SeamKillsJustBeforeTheChosenChange) {
  const fs::path dir = at("d");
  for (int64_t allowed = 0; allowed <= 3; ++allowed) {
    SCOPED_TRACE(allowed);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The seam is armed in the child's own memory, so the parent stays disarmed. Exit code 2 marks
    // an operation that failed by itself, as distinct from the seam's kill.
    auto end = testing::run_in_child([&] {
      testing::arm_crash_after(allowed);
      if (!make_dirs(dir).ok()) ::_exit(2);                      // change 1
      auto fd = open_for_write(dir / "f", OpenMode::kTruncate);  // change 2
      if (!fd.ok() || !write_all(*fd, "data").ok()) ::_exit(2);  // change 3
      if (!rename_path(dir / "f", dir / "g").ok()) ::_exit(2);   // change 4
    });
    EXPECT_TRUE(end.killed) << "signal " << end.signal << " exit " << end.exit_code;
    // Each file state follows from the number allowed: with 2 the folder and the opened file exist
    // but the write was stopped, so `f` is empty; with 3 it holds "data" and only the rename is
    // missing.
    EXPECT_EQ(fs::exists(dir), allowed >= 1);
    EXPECT_EQ(fs::exists(dir / "f"), allowed >= 2);
    if (allowed == 2) {
      EXPECT_EQ(file_text(dir / "f"), "");
    }
    if (allowed == 3) {
      EXPECT_EQ(file_text(dir / "f"), "data");
    }
    EXPECT_FALSE(fs::exists(dir / "g"));
  }
  // Uses the d/f that the last pass (3 allowed) left behind. One change is below the limit of 4,
  // so the child must end normally.
  auto end = testing::run_in_child([&] {
    testing::arm_crash_after(4);
    if (!rename_path(dir / "f", dir / "g").ok()) ::_exit(2);
  });
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(file_text(dir / "g"), "data");
}

}  // namespace
}  // namespace quarvelle
