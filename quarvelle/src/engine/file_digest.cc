/*
 * Streams a file through SHA-256 block by block and counts the bytes for progress in the same
 * loop, so memory use stays at one block whatever the file's size.
 */
#include "quarvelle/src/engine/file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/keys/digest.h"

namespace quarvelle {
namespace {

constexpr size_t kReadBlock = 8388608;        // read size (8 MiB)
constexpr uint64_t kProgressStep = 67108864;  // progress at most once per 64 MiB

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path,
                                const std::function<void(uint64_t)>& progress) {
  QV_ASSIGN_OR_RETURN(UniqueFd fd, open_for_read(path));
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBlock);
  Sha256 digest;
  uint64_t total = 0;
  uint64_t reported = 0;
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.get(), kReadBlock);
    if (r < 0) {
      if (errno == EINTR) continue;
      return UpdateError::io(errno);
    }
    if (r == 0) break;
    digest.update(buf.get(), static_cast<size_t>(r));
    total += static_cast<uint64_t>(r);
    // Reads may come up short, so the step counts from the last report, not from multiples of 64
    // MiB.
    if (total - reported >= kProgressStep) {
      reported = total;
      if (progress) progress(total);
    }
  }
  // A file of exactly 64 MiB gets 67108864 twice: in the loop and here.
  if (progress) progress(total);
  return digest.finish_hex();
}

}  // namespace quarvelle
