// quarvelle-demo-game: the executable of the demo game that
// quarvelle-demo-store publishes (Game.app/Contents/MacOS/Game). It opens
// no window: it notes how it was started in <data folder>/Epic/brackenhue/
// Saved/Logs/demo-game.log (the data folder is $HOME/Library/Application
// Support), says so on standard output, stays a few seconds and ends.
//
// It is a program of its own, not a script: the launcher's game-running
// check reads each process's executable, and a script that hands over to
// another program (sleep) would run as that program, outside the install
// folder, and never be seen.
//
// How long it stays: the number in ../Resources/demo-seconds beside its
// own executable (1 to 3600), else 8 seconds. Test support: never shipped.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

constexpr unsigned kDefaultSeconds = 8;

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string own_folder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

unsigned stay_seconds() {
  std::ifstream in(own_folder() + "/../Resources/demo-seconds");
  unsigned long n = 0;
  if (in >> n && n >= 1 && n <= 3600) return static_cast<unsigned>(n);
  return kDefaultSeconds;
}

// mkdir -p: a folder that cannot be made only costs the log line.
void make_folders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const unsigned seconds = stay_seconds();

  const std::string home = home_folder();
  if (!home.empty()) {
    const std::string logs = home + "/Library/Application Support/Epic/brackenhue/Saved/Logs";
    make_folders(logs);
    std::ofstream log(logs + "/demo-game.log", std::ios::app);
    log << "started with: " << args << "\n";
  }
  std::printf("brackenhue demo game: running for %u seconds (%s)\n", seconds, args.c_str());
  std::fflush(stdout);

  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}
