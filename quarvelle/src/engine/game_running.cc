#include "quarvelle/src/engine/game_running.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <system_error>

namespace quarvelle {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The executable of a process as the kernel reports it, or empty when it
// cannot be read (kernel threads, processes of other users).
std::string process_exe(const char* pid) {
  std::string link = std::string("/proc/") + pid + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

}  // namespace

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool is_game_running(const std::filesystem::path& install_dir) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(install_dir, ec);
  if (ec) return false;

  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return false;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc.get())) {
    if (!all_digits(entry->d_name) || self == entry->d_name) continue;
    std::string exe = process_exe(entry->d_name);
    if (exe.empty()) continue;
    std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
    if (ec) resolved = exe;
    if (path_is_within(resolved, root)) return true;
  }
  return false;
}

}  // namespace quarvelle
