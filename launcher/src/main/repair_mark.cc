#include "launcher/src/main/repair_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/json_writer.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

fs::path mark_path(const fs::path& root) {
  return quarvelle::state_dir(root) / std::string(kRepairMarkFileName);
}

}  // namespace

std::string repair_mark_json(const quarvelle::Installed& installed) {
  quarvelle::JsonWriter w;
  w.begin_object();
  w.key("buildId");
  w.string_value(installed.build_id);
  w.key("manifestSha256");
  w.string_value(installed.manifest_sha256);
  w.end_object();
  return w.take();
}

quarvelle::Status mark_repair_unfinished(const fs::path& root,
                                         const quarvelle::Installed& installed) {
  return quarvelle::write_atomic(mark_path(root), repair_mark_json(installed));
}

quarvelle::Status clear_repair_unfinished(const fs::path& root) {
  const fs::path path = mark_path(root);
  std::error_code ec;
  // Looked at first: on a read-only drive even the removal of a missing
  // file fails.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  return quarvelle::remove_file_if_present(path);
}

bool repair_unfinished(const fs::path& root, const quarvelle::Installed& installed) {
  const std::string want = repair_mark_json(installed);
  // Not blocking: the status answers on the window's thread, and a fifo
  // put there must not hold it.
  int raw;
  do {
    raw = ::open(mark_path(root).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (raw < 0 && errno == EINTR);
  const quarvelle::UniqueFd fd(raw);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != want.size()) return false;
  std::string got(want.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(fd.get(), got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return got == want;
}

}  // namespace launcher
