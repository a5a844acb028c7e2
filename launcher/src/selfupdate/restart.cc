/*
 * Runs execv on a freshly built argument list; only a failure reaches the lines after it.
 */
#include "launcher/src/selfupdate/restart.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "quarvelle/src/engine/error.h"

namespace launcher {

std::string exec_launcher(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  // argv needs writable char pointers, so it points into these copies, which must outlive execv.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &none, &old);
  execv(program.c_str(), argv.data());
  // Saved at once, before later calls can change errno.
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return "the new launcher " + program + " could not be started: " + quarvelle::os_error_text(err);
}

}  // namespace launcher
