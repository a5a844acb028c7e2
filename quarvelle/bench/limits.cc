#include "quarvelle/bench/limits.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/keys/digest.h"

namespace quarvelle::bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Bytes that no compressor or hash shortcut can exploit.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Rate sha256_limit(uint64_t bytes) {
  const size_t block = 8 * 1048576;
  std::string buf = noise(block);
  Rate r;
  Sha256 warm;
  warm.update(buf);
  (void)warm.finish();
  auto t = Clock::now();
  Sha256 h;
  uint64_t done = 0;
  while (done < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, bytes - done));
    h.update(buf.data(), n);
    done += n;
  }
  (void)h.finish();
  r.seconds = since(t);
  r.bytes = done;
  return r;
}

BenchResult<Rate> zstd_limit(const std::vector<CompressedObject>& objects) {
  std::vector<std::string> data;
  uint64_t largest = 0;
  for (const CompressedObject& o : objects) {
    Result<std::string> bytes = read_file(o.path);
    if (!bytes.ok()) return unexpected(o.path.string() + ": " + bytes.error().text());
    data.push_back(std::move(bytes).value());
    largest = std::max(largest, o.raw_size);
  }
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return unexpected(std::string("cannot make a zstd context"));
  std::string out(largest, '\0');
  Rate r;
  auto t = Clock::now();
  for (size_t i = 0; i < data.size(); ++i) {
    size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), objects[i].raw_size, data[i].data(),
                                   data[i].size());
    if (ZSTD_isError(n) || n != objects[i].raw_size) {
      return unexpected(objects[i].path.string() + ": does not decompress to its size");
    }
    r.bytes += n;
  }
  r.seconds = since(t);
  return r;
}

BenchResult<Rate> write_limit(const std::filesystem::path& dir, uint64_t bytes) {
  const size_t block = 4 * 1048576;
  std::string buf = noise(block);
  std::filesystem::path path = dir / "write-limit.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(path.string() + ": " + std::strerror(errno));
  Rate r;
  auto t = Clock::now();
  uint64_t done = 0;
  bool failed = false;
  while (done < bytes && !failed) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, bytes - done));
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      off += static_cast<size_t>(w);
    }
    done += off;
  }
  if (!failed && ::fsync(fd) != 0) failed = true;
  r.seconds = since(t);
  r.bytes = done;
  int saved = errno;
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (failed) return unexpected(path.string() + ": " + std::strerror(saved));
  return r;
}

}  // namespace quarvelle::bench
