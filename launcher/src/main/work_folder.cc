#include "launcher/src/main/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "quarvelle/src/engine/error.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;
using quarvelle::UniqueFd;

constexpr std::string_view kMarker = ".update-";
constexpr size_t kUniquePart = 6;  // the XXXXXX of mkdtemp
// A fresh folder lost to a clean-up between its making and its lock is made
// again, a few times.
constexpr int kMakeAttempts = 4;

std::string prefix_of(const fs::path& bundle) {
  return "." + bundle.filename().string() + std::string(kMarker);
}

bool is_work_folder_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniquePart || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Whether `fd` is still the folder at `path` (not removed, not replaced).
bool still_at(int fd, const fs::path& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

quarvelle::Expected<WorkFolder, std::string> WorkFolder::make(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  auto fail = [&](int err) {
    return unexpected("The launcher cannot write beside its folder in " + parent.string() + ": " +
                      quarvelle::os_error_text(err));
  };
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / (prefix_of(bundle) + std::string(kUniquePart, 'X'))).string();
    if (!mkdtemp(pattern.data())) return fail(errno);
    fs::path path(pattern);
    int raw = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT) continue;  // a clean-up took it before the lock
      return fail(errno);
    }
    UniqueFd fd(raw);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a clean-up is removing it
      // Without advisory locks no clean-up removes it either.
      if (errno != ENOLCK && errno != EOPNOTSUPP) return fail(errno);
    }
    if (!still_at(fd.get(), path)) continue;
    return WorkFolder(std::move(path), std::move(fd));
  }
  return fail(EAGAIN);
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  (void)quarvelle::remove_tree(path_);
  // lock_ closes after the removal: nobody takes a half-removed folder for
  // a stale one meanwhile.
}

void remove_stale_work_folders(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  auto names = quarvelle::list_dir(parent);
  if (!names.ok()) return;
  const std::string prefix = prefix_of(bundle);
  for (const std::string& name : *names) {
    if (!is_work_folder_name(name, prefix)) continue;
    const fs::path path = parent / name;
    int raw = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) continue;
    UniqueFd fd(raw);
    // Held: an install uses it. No locks at all: nothing tells, so keep it.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_at(fd.get(), path)) continue;
    (void)quarvelle::remove_tree(path);
  }
}

}  // namespace launcher
