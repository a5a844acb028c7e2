#include "quarvelle/src/engine/download.h"

#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::string not_hashing(const std::string& key) { return key + " does not hash to its id"; }

// Turns whatever a worker threw into an error, so that nothing escapes the
// thread (which would end the process).
UpdateError error_from_exception(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      return UpdateError::io(e.code().value());
    }
    return UpdateError::io_with_text(EIO, std::string("chunk download failed: ") + e.what());
  } catch (const std::exception& e) {
    return UpdateError::io_with_text(EIO, std::string("chunk download failed: ") + e.what());
  } catch (...) {
    return UpdateError::io_with_text(EIO, "chunk download failed");
  }
}

// The state one download_chunks call lends to its workers. The two locks
// are never held together, nor during a fetch or a progress call.
class SharedDownload {
 public:
  SharedDownload(const std::vector<Chunk>& chunks, uint64_t total)
      : chunks_(chunks), total_(total), count_(chunks.size()) {}

  // The next chunk to fetch, or nullptr when the queue is empty.
  const Chunk* take() {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (next_ == chunks_.size()) return nullptr;
    return &chunks_[next_++];
  }

  // Keeps the first error only.
  void record(UpdateError error) {
    std::lock_guard<std::mutex> lock(error_mu_);
    if (!first_error_) first_error_ = std::move(error);
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(error_mu_);
    return first_error_.has_value();
  }

  std::optional<UpdateError> first_error() {
    std::lock_guard<std::mutex> lock(error_mu_);
    return first_error_;
  }

  // Counts a finished chunk and builds its report from the values the two
  // additions produced.
  Progress finish(const Chunk& chunk) {
    uint64_t bytes =
        bytes_done_.fetch_add(chunk.stored_size, std::memory_order_relaxed) + chunk.stored_size;
    uint64_t items = chunks_done_.fetch_add(1, std::memory_order_relaxed) + 1;
    Progress p;
    p.phase = Phase::kDownloading;
    p.done = bytes;
    p.total = total_;
    p.items_done = items;
    p.items_total = count_;
    return p;
  }

 private:
  std::mutex queue_mu_;
  // The queue: chunks_[next_..] are still to be taken, in list order.
  const std::vector<Chunk>& chunks_;  // fixed; read without a lock
  size_t next_ = 0;                   // guarded by queue_mu_

  std::mutex error_mu_;
  std::optional<UpdateError> first_error_;  // guarded by error_mu_

  std::atomic<uint64_t> bytes_done_{0};   // atomic; sum of stored sizes finished
  std::atomic<uint64_t> chunks_done_{0};  // atomic; chunks finished
  const uint64_t total_;                  // fixed
  const uint64_t count_;                  // fixed
};

void run_worker(SharedDownload& shared, const Store& store, const std::filesystem::path& chunks_dir,
                const ProgressFn& progress, const CancelFlag& cancel) {
  try {
    for (;;) {
      if (is_cancelled(cancel)) return;
      if (shared.failed()) return;
      const Chunk* chunk = shared.take();
      if (chunk == nullptr) return;
      Status st = fetch_chunk(store, *chunk, chunks_dir);
      if (!st.ok()) {
        shared.record(std::move(st).error());
        return;
      }
      if (progress) progress(shared.finish(*chunk));
    }
  } catch (...) {
    shared.record(error_from_exception(std::current_exception()));
  }
}

// Joins every started worker, also when the caller leaves early.
class Joiner {
 public:
  explicit Joiner(std::vector<std::thread>& threads) : threads_(threads) {}
  ~Joiner() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread>& threads_;
};

}  // namespace

Status check_chunk(const Chunk& chunk, std::string_view owner) {
  if (is_lower_hex_digest(chunk.id) && chunk.size >= 1 && chunk.size <= kMaxChunkSize &&
      chunk.stored_size >= 1 && chunk.stored_size <= chunk.size) {
    return {};
  }
  return UpdateError::malformed(std::string(owner) + ": bad chunk " + chunk_debug(chunk));
}

namespace {

Status fetch_chunk_unchecked(const Store& store, const Chunk& chunk,
                             const std::filesystem::path& chunks_dir) {
  const std::filesystem::path path = chunks_dir / chunk.id;
  FileLen have = is_file_with_len(path);
  if (have.is_file && have.len == chunk.size) return {};

  const std::string key = chunk_store_key(chunk);
  // The expected size lets the store stop reading as soon as an answer is
  // longer than the manifest allows.
  QV_ASSIGN_OR_RETURN(std::string stored, store.fetch(key, FetchLimit{chunk.stored_size}));
  if (stored.size() != chunk.stored_size) {
    return UpdateError::untrusted(key + ": " + std::to_string(stored.size()) +
                                  " bytes, the manifest says " + std::to_string(chunk.stored_size));
  }

  std::string_view raw;
  std::unique_ptr<char[]> decoded;
  if (chunk.stored_size < chunk.size) {
    decoded = std::make_unique_for_overwrite<char[]>(chunk.size);
    size_t n;
    {
      DCtxPtr dctx(ZSTD_createDCtx());
      if (!dctx) return UpdateError::io(ENOMEM);
      n = ZSTD_decompressDCtx(dctx.get(), decoded.get(), chunk.size, stored.data(), stored.size());
    }
    if (ZSTD_isError(n)) return UpdateError::malformed(key + ": " + ZSTD_getErrorName(n));
    // The stored object is no longer needed; free it before hashing and
    // writing so that a worker never holds more than one chunk's worth.
    std::string().swap(stored);
    raw = std::string_view(decoded.get(), n);
  } else {
    raw = stored;
  }

  if (raw.size() != chunk.size || sha256_hex(raw) != chunk.id) {
    return UpdateError::untrusted(not_hashing(key));
  }
  return write_atomic(path, raw);
}

}  // namespace

Status fetch_chunk(const Store& store, const Chunk& chunk,
                   const std::filesystem::path& chunks_dir) {
  QV_TRY(check_chunk(chunk, "chunk"));
  try {
    return fetch_chunk_unchecked(store, chunk, chunks_dir);
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  }
}

namespace {

Status download_all(const std::filesystem::path& root, const Store& store,
                    const std::vector<Chunk>& chunks, uint64_t workers, const ProgressFn& progress,
                    const CancelFlag& cancel) {
  // Every id names a file and every size an allocation: check the whole list
  // before anything is fetched or written.
  uint64_t total = 0;
  for (const Chunk& c : chunks) {
    QV_TRY(check_chunk(c, "download list"));
    total += c.stored_size;
  }
  const std::filesystem::path chunks_dir = staging_chunks_dir(root);
  const uint64_t n = workers == 0 ? 1 : workers;

  SharedDownload shared(chunks, total);
  {
    std::vector<std::thread> threads;
    Joiner joiner(threads);
    try {
      threads.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        threads.emplace_back(run_worker, std::ref(shared), std::cref(store), std::cref(chunks_dir),
                             std::cref(progress), std::cref(cancel));
      }
    } catch (...) {
      // The workers already running see the error before their next chunk.
      shared.record(error_from_exception(std::current_exception()));
    }
  }

  if (std::optional<UpdateError> error = shared.first_error()) return std::move(*error);
  if (is_cancelled(cancel)) return UpdateError::cancelled();
  return {};
}

}  // namespace

Status download_chunks(const std::filesystem::path& root, const Store& store,
                       const std::vector<Chunk>& chunks, uint64_t workers,
                       const ProgressFn& progress, const CancelFlag& cancel) {
  try {
    return download_all(root, store, chunks, workers, progress, cancel);
  } catch (...) {
    return error_from_exception(std::current_exception());
  }
}

}  // namespace quarvelle
