/*
 * Measures how fast this machine hashes, decompresses and writes files. Each measurement prepares
 * its data first, then starts the clock, does the work and returns the bytes handled with the
 * seconds taken. Hashing and decompression run on the calling thread. The drive test starts a pool
 * whose threads share out pieces and files through atomic counters and meet at a barrier between
 * writing and flushing.
 */
#include "quarvelle/bench/limits.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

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
  // The state must not be zero, because the shifts and XORs below would then give zero forever.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  // Only whole groups of 8 are filled: for n = 20 the last 4 bytes stay zero.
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
  // One untimed pass over the buffer, so that first-use costs of the library and the memory stay
  // out of the rate.
  Sha256 warm;
  warm.update(buf);
  (void)warm.finish();
  auto t = Clock::now();
  Sha256 h;
  uint64_t done = 0;
  while (done < bytes) {
    // The same block is hashed repeatedly, with a shorter last part: 20 MiB is done as 8, 8 and 4.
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
    // One output buffer of the largest size serves all objects, so no allocation falls inside the
    // timed loop.
    largest = std::max(largest, o.raw_size);
  }
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return unexpected(std::string("cannot make a zstd context"));
  std::string out(largest, '\0');
  Rate r;
  auto t = Clock::now();
  for (size_t i = 0; i < data.size(); ++i) {
    // The capacity passed is this object's own raw size, not that of the buffer, so an object that
    // expands further is reported as an error.
    size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), objects[i].raw_size, data[i].data(),
                                   data[i].size());
    // zstd returns errors as size_t values, so they have to be told apart from lengths; the
    // comparison catches output that is too short.
    if (ZSTD_isError(n) || n != objects[i].raw_size) {
      return unexpected(objects[i].path.string() + ": does not decompress to its size");
    }
    r.bytes += n;
  }
  r.seconds = since(t);
  return r;
}

BenchResult<Rate> drive_limit(const std::filesystem::path& dir,
                              const std::vector<testing::SourceFile>& files, unsigned threads) {
  constexpr uint64_t kPiece = 16 * 1048576;
  const std::filesystem::path root = dir / "drive-limit";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  // Untimed: the folders and the empty files, opened.
  struct Piece {
    // Index into both `files` and `fds`, which are filled in the same order.
    size_t file;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<Piece> pieces;
  std::vector<UniqueFd> fds;
  // Closes the descriptors before removing the folder. Every return after this point must go
  // through it.
  auto close_all = [&] {
    fds.clear();
    std::filesystem::remove_all(root, ec);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path p = root / files[i].path;
    std::filesystem::create_directories(p.parent_path(), ec);
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      // The text is built before the cleanup, which may overwrite errno.
      std::string why = p.string() + ": " + std::strerror(errno);
      close_all();
      return unexpected(why);
    }
    fds.push_back(std::move(fd));
    const uint64_t size = files[i].bytes.size();
    // A 40 MiB file becomes pieces of 16, 16 and 8 MiB. An empty file gets no piece but is still
    // flushed.
    for (uint64_t at = 0; at < size; at += kPiece) {
      pieces.push_back({i, at, std::min(kPiece, size - at)});
    }
  }

  std::atomic<size_t> next_piece{0};
  std::atomic<size_t> next_file{0};
  std::atomic<int> failure{0};
  std::atomic<uint64_t> written{0};
  const unsigned n = threads == 0 ? 1 : threads;
  // Expects exactly n arrivals. A worker that meets an error therefore leaves its loop instead of
  // returning, since a missing arrival would block the others forever.
  std::barrier all_written(n);
  auto work = [&] {
    for (size_t k; (k = next_piece.fetch_add(1)) < pieces.size() && failure == 0;) {
      const Piece& piece = pieces[k];
      const char* src = files[piece.file].bytes.data() + piece.offset;
      uint64_t off = 0;
      while (off < piece.size) {
        // pwrite carries its own offset, so several threads can write to one descriptor without
        // disturbing each other. A short write continues from where it stopped.
        ssize_t w = ::pwrite(fds[piece.file].get(), src + off, piece.size - off,
                             static_cast<off_t>(piece.offset + off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          // A write of zero bytes counts as an I/O error, as retrying it could loop without end.
          failure = w < 0 ? errno : EIO;
          break;
        }
        off += static_cast<uint64_t>(w);
      }
      written += off;
    }
    // Every file is whole before any flush, as in an install's last pass.
    all_written.arrive_and_wait();
    for (size_t i; (i = next_file.fetch_add(1)) < fds.size() && failure == 0;) {
      if (::fsync(fds[i].get()) != 0) failure = errno;
    }
  };

  Rate r;
  auto t = Clock::now();
  {
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < n; ++i) pool.emplace_back(work);
    for (std::thread& th : pool) th.join();
  }
  // Taken after the joins, so the span ends with the last flush and leaves out the cleanup.
  r.seconds = since(t);
  r.bytes = written;
  close_all();
  if (failure != 0) return unexpected(root.string() + ": " + std::strerror(failure));
  return r;
}

}  // namespace quarvelle::bench
