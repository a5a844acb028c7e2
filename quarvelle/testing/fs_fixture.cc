/*
 * Builds and inspects real folders for tests, and runs work in forked children whose mounts or
 * user differ from the test's own. snapshot turns a folder into a sorted map that can be compared
 * with == and printed by describe. The tmpfs, bind mount and user runners share run_prepared: a
 * prepare step changes the child's surroundings, then the work runs, and its answer comes back
 * over a pipe while the exit status tells whether prepare succeeded. Those changes stay in the
 * child, so the test process has nothing to undo.
 */
#include "quarvelle/testing/fs_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

extern char** environ;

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
  // mkdtemp fills in the six X's inside the string itself, so path_ is taken from pattern after
  // this call.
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
  // Closing flushes what is still buffered, so a write that fails late is seen by the check below,
  // as is a parent folder that could not be created.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  // Set outright because the umask would cut a new file's mode, and an existing file would keep
  // the one it had.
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
    // Relative keys let trees from different folders compare equal: with root /tmp/a, the entry
    // /tmp/a/b/c gets the key b/c.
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

namespace {

// Writes `text` whole to `fd`, as far as it goes.
void write_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write, not a loop: the kernel takes an id map only as a single write, so a short count is
  // a failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts the calling (single-threaded) process into a mount namespace of its
// own, through a user namespace when it may not do so alone; "" or why not.
std::string private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const int alone = errno;
    // Read before entering the user namespace: until a map is written, ids inside it read as the
    // overflow id and could not be used to build the map.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no mount namespace: ") + std::strerror(alone) + ", and none in a " +
             "user namespace: " + std::strerror(errno);
    }
    // The order counts: without privileges outside, gid_map can be written only after setgroups is
    // denied. For uid 1000 the uid map is "0 1000 1", which makes that one user id 0 inside.
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("cannot map the user namespace: ") + std::strerror(errno);
    }
  }
  // Keep what is mounted here from reaching the namespace it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

namespace {

// Forks; the child runs `prepare` (which answers why it could not, or "")
// and then `work`, and writes what `work` answered to a pipe. A failed
// `prepare` ends the child with kNotPrepared.
constexpr int kNotPrepared = 3;

struct ForkEnd {
  bool prepared = false;
  std::string text;
};

ForkEnd run_prepared(const std::function<std::string()>& prepare,
                     const std::function<std::string()>& work) {
  ForkEnd end;
  int fds[2];
  // O_CLOEXEC keeps a program started by `work` from inheriting the write end, which would hold
  // off the end of file the parent reads up to.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    end.text = std::string("pipe: ") + std::strerror(errno);
    return end;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    end.text = std::string("fork: ") + std::strerror(errno);
    end.prepared = true;  // a failure of the test, not of the system's permissions
    return end;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string why = prepare();
    if (!why.empty()) {
      write_text(fds[1], why);
      ::_exit(kNotPrepared);
    }
    const std::string text = work();
    write_text(fds[1], text);
    ::_exit(text.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[4096];
  // Read to the end before waiting: a text larger than the pipe holds would block the child in
  // write while the parent sat in waitpid. End of file needs the parent's own write end closed
  // first.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only an exit with 3 means not prepared, so a child killed by a signal counts as prepared, and
  // `work` must not exit with 3 itself.
  end.prepared = !(WIFEXITED(status) && WEXITSTATUS(status) == kNotPrepared);
  // A child that dies without a text would otherwise read as success. The number is the raw wait
  // status: 9 after SIGKILL, but 512 after _exit(2).
  if (end.prepared && end.text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    end.text = "the child ended with status " + std::to_string(status);
  }
  return end;
}

}  // namespace

TmpfsEnd run_on_tmpfs(const fs::path& dir, uint64_t bytes,
                      const std::function<std::string()>& work) {
  ForkEnd end = run_prepared(
      [&]() -> std::string {
        std::string why = private_mounts();
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        // Mounts only once private_mounts has succeeded, or the mount could show outside the
        // child. For 65536 bytes the options are "size=65536,mode=0755".
        if (why.empty() &&
            ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
          why = "cannot mount a tmpfs on " + dir.string() + ": " + std::strerror(errno);
        }
        return why;
      },
      work);
  return {end.prepared, end.text};
}

MountEnd run_on_bind_mount(const fs::path& source, const fs::path& dir,
                           const std::function<std::string()>& work) {
  ForkEnd end = run_prepared(
      [&]() -> std::string {
        std::string why = private_mounts();
        // MS_BIND without MS_REC binds `source` alone; file systems mounted below it are not
        // carried along.
        if (why.empty() && ::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          why = "cannot bind " + source.string() + " on " + dir.string() + ": " +
                std::strerror(errno);
        }
        return why;
      },
      work);
  return {end.prepared, end.text};
}

UserEnd run_as_user(uid_t uid, const std::function<std::string()>& work) {
  if (::geteuid() != 0) return {false, "changing users needs root"};
  ForkEnd end = run_prepared(
      [uid]() -> std::string {
        const gid_t gid = static_cast<gid_t>(uid);
        // setuid comes last because a process that has given up root may no longer change its
        // groups. Called as root it also sets the saved id, so the child cannot switch back.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
          return std::string("cannot become user ") + std::to_string(uid) + ": " +
                 std::strerror(errno);
        }
        return "";
      },
      work);
  return {end.prepared, end.text};
}

void give_tree_to(const fs::path& root, uid_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root << ": " << std::strerror(errno);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0)
        << it->path() << ": " << std::strerror(errno);
  }
  // An error in listing ends the loop just as reaching the end does; this check tells them apart.
  ASSERT_FALSE(ec) << root << ": " << ec.message();
}

pid_t spawn_program(const std::vector<std::string>& argv,
                    const std::optional<std::vector<std::string>>& env,
                    const posix_spawn_file_actions_t* actions, int* error) {
  std::vector<std::string> arg_text = argv;
  // These pointers lead into arg_text, which must stay unchanged until the call, and end with a
  // null. `argv` must hold at least the program, since args[0] is the path.
  std::vector<char*> args;
  for (std::string& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  // An empty list differs from none: with an empty `env` the program starts without variables,
  // while nullopt passes on environ.
  std::vector<std::string> env_text = env.value_or(std::vector<std::string>());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  *error = ::posix_spawn(&pid, args[0], actions, nullptr, args.data(), env ? envp.data() : environ);
  return *error == 0 ? pid : -1;
}

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& args,
                               const fs::path& folder,
                               const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes folder before it runs the program, so a relative program path is looked up
  // from `folder`.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // glibc's posix_spawn returns once the child has run the program (or
  // failed to), so the process is the program from here on.
  int err = 0;
  pid_ = spawn_program(argv, env, &actions, &err);
  posix_spawn_file_actions_destroy(&actions);
  // A fatal assertion cannot be used in a constructor. After a failure pid_ is -1, so running()
  // answers false and end() does nothing.
  EXPECT_EQ(err, 0) << program << ": " << std::strerror(err);
}

bool RunningProgram::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void RunningProgram::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Makes a later end(), such as the destructor's, do nothing instead of signalling an id that may
  // by then belong to another process.
  pid_ = -1;
}

}  // namespace quarvelle::testing
