#include "launcher/src/self_update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "quarvelle/src/engine/error.h"

namespace launcher {
namespace {

// Marks every descriptor above the standard three close-on-exec, so that
// the new launcher starts with none of this process's (the web view's and
// other libraries' open files, whatever flags they were opened with). Marked
// rather than closed: if the exec fails this process runs on with them.
void close_descriptors_on_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, as /proc lists them.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

std::string exec_launcher(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &none, &old);
  close_descriptors_on_exec();
  execv(program.c_str(), argv.data());
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return "the new launcher " + program + " could not be started: " + quarvelle::os_error_text(err);
}

Restart restart_through_main_thread(std::function<void(std::function<void()>)> run_on_main,
                                    std::function<void()> release, std::vector<std::string> args) {
  return [run_on_main = std::move(run_on_main), release = std::move(release),
          args = std::move(args)](const std::filesystem::path& exe) -> std::string {
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = outcome->get_future();
    run_on_main([release, outcome, exe, args] {
      release();
      outcome->set_value(exec_launcher(exe, args));
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return "the window did not let it restart";
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return "the launcher is closing";
    }
  };
}

}  // namespace launcher
