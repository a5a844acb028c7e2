// Test support for code that changes files: a temporary folder, a whole-tree
// snapshot to compare folders by type, mode and content, and a runner that
// does some work in a forked child (with the crash seam of
// quarvelle/src/engine/fs_ops_testing.h armed there) and reports how it ended,
// or does it on a tmpfs of a chosen size or a bind mount that only that
// child sees, or as another user; and a program left running while a test
// looks at what it does to the folders (RunningProgram).
//
// Thread: run_in_child, run_on_tmpfs, run_on_bind_mount and run_as_user
// fork; call them while the test program runs no other threads of its own.
#ifndef QUARVELLE_TESTING_FS_FIXTURE_H_
#define QUARVELLE_TESTING_FS_FIXTURE_H_

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelle::testing {

// A fresh folder under $TMPDIR (or /tmp), or under `base`, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a file whole, creating its parent folders; fails the test on error.
void put_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The content of a file, or "<missing>" when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// The permission bits of `path` (links followed), or 0 when it cannot be
// read.
mode_t mode_of(const std::filesystem::path& path);

struct TreeEntry {
  char type = '?';    // 'f' file, 'd' folder, 'l' link, '?' other
  mode_t mode = 0;    // permission bits (0 for links)
  std::string bytes;  // a file's content or a link's target

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Every entry below `root` (not following links) by its "/"-separated
// relative path. A missing root gives an empty tree.
using Tree = std::map<std::string, TreeEntry>;
Tree snapshot(const std::filesystem::path& root);

// One line per entry, for failure messages.
std::string describe(const Tree& tree);

struct ChildEnd {
  bool killed = false;  // ended by SIGKILL (the crash seam)
  int signal = 0;       // the signal that ended it, if any
  int exit_code = -1;   // its exit status when it exited
};

// Forks; the child runs `work` and then _exit(0)s (so no test teardown
// runs twice). Answers how the child ended.
ChildEnd run_in_child(const std::function<void()>& work);

// How run_on_tmpfs or run_on_bind_mount ended.
struct MountEnd {
  bool mounted = false;  // false: nothing could be mounted here, `text` says why
  std::string text;      // what `work` answered ("" when all went well), or why it did not run
};
using TmpfsEnd = MountEnd;

// Runs `work` in a forked child that has a mount namespace of its own (and
// a user namespace when the process may not make one alone), with a fresh
// tmpfs of `bytes` bytes mounted over `dir` (an existing folder); the mount
// goes with the child, and no other process ever sees it. `work` answers
// what went wrong, or "" when all went well; gtest assertions made in the
// child are lost.
TmpfsEnd run_on_tmpfs(const std::filesystem::path& dir, uint64_t bytes,
                      const std::function<std::string()>& work);

// The same with the folder `source` bind-mounted on `dir` (a mount of the
// same file system, so of the same device).
MountEnd run_on_bind_mount(const std::filesystem::path& source, const std::filesystem::path& dir,
                           const std::function<std::string()>& work);

// How run_as_user ended.
struct UserEnd {
  bool ran = false;  // false: this process may not change users, `text` says why
  std::string text;  // what `work` answered ("" when all went well), or why it did not run
};

// Runs `work` in a forked child that is the user `uid` (group `uid`, no
// other groups): a second user on the machine, or the player whose own
// rights (not root's) a test needs. Only root may do it. `work` answers
// what went wrong, or ""; gtest assertions made in the child are lost.
UserEnd run_as_user(uid_t uid, const std::function<std::string()>& work);

// Starts argv[0] with `argv` (posix_spawn: no shell, no PATH look-up), with
// `actions` (may be null) and `env` in place of this process's environment
// when one is given. Answers the process id, or -1 with posix_spawn's error
// in `*error`.
pid_t spawn_program(const std::vector<std::string>& argv,
                    const std::optional<std::vector<std::string>>& env,
                    const posix_spawn_file_actions_t* actions, int* error);

// A program started with `args` (spawn_program),
// in `folder` when one is given, with `env` in place of this process's
// environment when one is given; killed and reaped by end() or when the
// object goes. A program that cannot be started fails the test.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args = {},
                 const std::filesystem::path& folder = {},
                 const std::optional<std::vector<std::string>>& env = std::nullopt);
  ~RunningProgram() { end(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // True while it has not ended.
  bool running() const;
  // Kills and reaps it now; nothing once it has ended so.
  void end();

 private:
  pid_t pid_ = -1;
};

// Gives `root` and everything below it (links not followed) to the user
// and group `uid`; fails the test where it cannot.
void give_tree_to(const std::filesystem::path& root, uid_t uid);

}  // namespace quarvelle::testing

#endif  // QUARVELLE_TESTING_FS_FIXTURE_H_
