#include "quarvelle/testing/fs_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace quarvelle::testing {

namespace fs = std::filesystem;

namespace {

fs::path temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(temp_base()) {}

TempDir::TempDir(const fs::path& base) {
  std::string pattern = (base / "qv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void put_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    TreeEntry e;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.bytes = file_text(p);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.bytes = fs::read_symlink(p, ec).string();
    }
    e.mode = S_ISLNK(st.st_mode) ? 0 : (st.st_mode & 07777);
    tree[p.lexically_relative(root).generic_string()] = e;
  }
  return tree;
}

std::string describe(const Tree& tree) {
  std::ostringstream s;
  for (const auto& [path, e] : tree) {
    s << "  " << e.type << " " << std::oct << e.mode << std::dec << " " << path;
    if (e.type == 'f') s << " [" << e.bytes.size() << " bytes: " << e.bytes.substr(0, 40) << "]";
    if (e.type == 'l') s << " -> " << e.bytes;
    s << "\n";
  }
  return s.str();
}

ChildEnd run_in_child(const std::function<void()>& work) {
  ChildEnd end;
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return end;
  }
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return end;
    }
  }
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.killed = end.signal == SIGKILL;
  } else if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace quarvelle::testing
