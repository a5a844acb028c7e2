/*
 * Starts child processes, waits for them and reports how they ended, and keeps an nginx server on
 * the loopback address. run_program spawns the child, reads its output to the end when asked to,
 * and only then reaps it. Nginx::start chooses a port, writes a config, spawns the server and
 * polls until a connection succeeds. The Nginx object then owns the process id and is responsible
 * for stopping and reaping it.
 */
#include "quarvelle/bench/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace quarvelle::bench {
namespace {

// Reads errno, so it must be called before anything else can change it.
std::string os_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes its descriptor at the end of the scope. It can be copied by the language's rules, but a
// copy would close the same number twice, so don't.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// fork + execvp; in the child only async-signal-safe calls are made.
BenchResult<pid_t> spawn(const std::vector<std::string>& argv, int out_fd) {
  // The argument array is built before the fork, because allocating memory in the child is not
  // async-signal-safe. It ends with the null pointer execvp requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return unexpected(os_text("fork"));
  if (pid == 0) {
    // The duplicate does not inherit close-on-exec, so stdout stays open in the new program while
    // the original descriptor closes.
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

BenchResult<ChildRun> run_program(const std::vector<std::string>& argv, bool capture) {
  Fd read_end;
  Fd write_end;
  if (capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(os_text("pipe"));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
  } else {
    write_end.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (write_end.fd < 0) return unexpected(os_text("/dev/null"));
  }
  auto start = std::chrono::steady_clock::now();
  BenchResult<pid_t> pid = spawn(argv, write_end.fd);
  if (!pid.ok()) return unexpected(pid.error());
  ::close(write_end.fd);
  // The parent's write end has to be closed before reading, or read would never see the end of the
  // pipe. The -1 keeps the destructor from closing that number again.
  write_end.fd = -1;

  ChildRun run;
  // The pipe is drained before the wait: a child that fills it would block in write and never
  // exit.
  if (capture) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the resource usage along with the status, and retries when a signal interrupts it.
  while (::wait4(*pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return unexpected(os_text("wait4"));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_code = exit_code_of(status);
  run.max_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
  // 127 is what spawn's child exits with when execvp fails. A program that ends with 127 itself is
  // reported the same way.
  if (run.exit_code == 127) return unexpected("cannot run " + argv[0]);
  return run;
}

BenchResult<int> free_port() {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return unexpected(os_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
  // closes on return, so another process may take the port before it is used.
  addr.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return unexpected(os_text("bind"));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return unexpected(os_text("getsockname"));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

namespace {

// True when anything accepts on the port, not necessarily our server.
bool can_connect(int port) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string nginx_config(const std::filesystem::path& root, const std::filesystem::path& work,
                         int port) {
  std::string w = work.string();
  std::string conf;
  // Workers of a root master drop to "nobody" unless told otherwise, and
  // nobody may not read the store folder.
  if (::geteuid() == 0) {
    if (const passwd* pw = ::getpwuid(0)) conf += "user " + std::string(pw->pw_name) + ";\n";
  }
  // Without "daemon off" the spawned process would fork and exit, and the stored pid would no
  // longer be the master that stop() signals.
  conf += "daemon off;\nmaster_process on;\nworker_processes 2;\n";
  conf += "pid " + w + "/nginx.pid;\nerror_log " + w + "/error.log warn;\n";
  conf += "events { worker_connections 256; }\n";
  conf += "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n";
  conf += "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n";
  conf += "  default_type application/octet-stream;\n";
  // Puts the temporary folders under the work folder, so that nginx does not fall back on its
  // built-in locations.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(t) + "_temp_path " + w + "/" + t + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  conf += "    root " + root.string() + ";\n    location / { }\n  }\n}\n";
  return conf;
}

}  // namespace

BenchResult<Nginx> Nginx::start(const std::filesystem::path& root,
                                const std::filesystem::path& work) {
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec) return unexpected(work.string() + ": " + ec.message());
  // Each attempt asks for a new port, since the last one may have been taken between free_port and
  // nginx binding it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    QV_ASSIGN_OR_RETURN(int port, free_port());
    std::filesystem::path conf = work / "nginx.conf";
    {
      // The block closes the file, and so flushes it, before nginx is started to read it.
      std::ofstream f(conf);
      f << nginx_config(std::filesystem::absolute(root), std::filesystem::absolute(work), port);
      if (!f) return unexpected("cannot write " + conf.string());
    }
    Fd null_out{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    QV_ASSIGN_OR_RETURN(pid_t pid, spawn({"nginx", "-p", work.string() + "/", "-c", conf.string(),
                                          "-e", (work / "error.log").string()},
                                         null_out.fd));
    // Owns the process from here on: if the deadline passes, its destructor stops this server
    // before the next attempt.
    Nginx server(pid, port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Tested before connecting, so that when nginx has already exited, a stranger listening on
      // the port is not taken for it. This wait also reaps the process, hence the reset of pid_.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        server.pid_ = -1;  // gone already (port taken?): try another port
        break;
      }
      if (can_connect(port)) return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return unexpected("nginx did not start; see " + (work / "error.log").string());
}

// Clearing the source's pid leaves one owner; otherwise its destructor would stop the server that
// was just handed over.
Nginx::Nginx(Nginx&& other) noexcept : pid_(other.pid_), port_(other.port_) { other.pid_ = -1; }

Nginx::~Nginx() { stop(); }

std::string Nginx::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Nginx::stop() {
  // Makes repeated calls and moved-from objects harmless. It also keeps kill from getting 0 or -1,
  // which address a process group or every process we may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown of the master and its workers
  int status = 0;
  // Waits until the master has gone, retrying only when a signal interrupts the call.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quarvelle::bench
