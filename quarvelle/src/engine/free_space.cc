#include "quarvelle/src/engine/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

Result<uint64_t> free_space(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return UpdateError::io(EINVAL);

  // The path itself, then each ancestor; for a relative path the walk ends
  // with the empty path, which never exists.
  std::filesystem::path probe = path;
  struct stat st;
  while (stat(probe.c_str(), &st) != 0) {
    if (probe.empty() || probe == probe.root_path()) {
      return UpdateError::refused(shown_value(text, kShownPathBytes) +
                                  " has no existing parent folder");
    }
    std::filesystem::path parent = probe.parent_path();
    // "a" has the empty parent; "/a" has "/", which is its own parent.
    probe = parent == probe ? std::filesystem::path() : parent;
  }

  struct statvfs vfs;
  if (statvfs(probe.c_str(), &vfs) != 0) return UpdateError::io(errno);
  return saturating_mul(vfs.f_bavail, vfs.f_frsize);
}

}  // namespace quarvelle
