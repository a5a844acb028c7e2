/*
 * Tests is_game_running with real processes and path_is_within with literal paths. The fixture
 * gives each process test its own temporary folder; programs are copied into it and spawned from
 * there, so their executables really lie inside or beside the folder asked about. Pids of programs
 * started through the fixture are kept until teardown. The own-process case spawns a copy of this
 * test binary, which answers through its exit status.
 */
#include "quarvelle/src/engine/game_running.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// A copy of this test program started with QV_SELF_CHECK set answers, as
// its exit status, whether it sees the game running from its own folder.
const bool kSelfCheckMode = [] {
  const char* dir = std::getenv("QV_SELF_CHECK");
  // Runs during static initialization, before main, so the copy exits without running the tests
  // and spawning further copies of itself.
  if (dir) _exit(is_game_running(dir) ? 1 : 0);
  return false;
}();

class GameRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-game-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    // Ends and reaps the children before their folder goes; each would otherwise sleep on for up
    // to 30 s.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(tmp_);
  }

  // Copies a real program into `folder` and starts it from there.
  void start_copy_in(const fs::path& folder, const fs::path& start_through = {}) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / "game");
    // The file is always copied into `folder`; `start_through` only changes the path it is spawned
    // by, such as link/bin/game for install/bin/game.
    fs::path exe = (start_through.empty() ? folder : start_through) / "game";
    std::string exe_text = exe.string();
    char arg1[] = "30";
    char* argv[] = {exe_text.data(), arg1, nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe_text.c_str(), nullptr, nullptr, argv, envp), 0);
    // Reached only after a successful spawn, so teardown never signals an unset pid.
    children_.push_back(pid);
  }

  fs::path tmp_;
  std::vector<pid_t> children_;
};

TEST_F(GameRunningTest, ProgramInsideTheFolderCounts) {
  EXPECT_FALSE(is_game_running(tmp_ / "install"));
  start_copy_in(tmp_ / "install" / "Game.app" / "Contents");
  EXPECT_TRUE(is_game_running(tmp_ / "install"));
  EXPECT_TRUE(is_game_running(tmp_ / "install" / "Game.app"));
}

TEST_F(GameRunningTest, SymlinkedFolderOrProgramCounts) {
  fs::create_directories(tmp_ / "install" / "bin");
  fs::create_directory_symlink(tmp_ / "install", tmp_ / "link");
  start_copy_in(tmp_ / "install" / "bin", tmp_ / "link" / "bin");
  EXPECT_TRUE(is_game_running(tmp_ / "link"));
  EXPECT_TRUE(is_game_running(tmp_ / "install"));
}

TEST_F(GameRunningTest, SiblingWithTheSamePrefixDoesNotCount) {
  // The folder must exist, or false would come from failing to resolve it rather than from
  // comparing names.
  fs::create_directories(tmp_ / "install");
  start_copy_in(tmp_ / "install-old");
  start_copy_in(tmp_ / "installer");
  EXPECT_FALSE(is_game_running(tmp_ / "install"));
}

TEST_F(GameRunningTest, MissingFolderIsFalse) { EXPECT_FALSE(is_game_running(tmp_ / "nowhere")); }

TEST_F(GameRunningTest, OwnProcessDoesNotCount) {
  fs::path folder = tmp_ / "install";
  fs::create_directories(folder);
  fs::copy_file("/proc/self/exe", folder / "launcher");
  std::string exe = (folder / "launcher").string();
  std::string env = "QV_SELF_CHECK=" + folder.string();
  char* argv[] = {exe.data(), nullptr};
  char* envp[] = {env.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the launcher counted itself as the game";
}

TEST(PathIsWithinTest, WholeComponents) {
  // "/a/bc/d" starts with the text "/a/b" but differs in its second component; "/a/b/" checks that
  // a trailing slash changes nothing.
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true},  {"/a/bc/d", "/a/b", false},
      {"/a", "/a/b", false},  {"/a/b/c", "/a/b/", true}, {"/x/b/c", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace quarvelle
