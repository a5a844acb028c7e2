#include "quarvelle/src/engine/download.h"

#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/workers.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

constexpr const char* kWorkerFailed = "chunk download failed";

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::string not_hashing(const std::string& key) { return key + " does not hash to its id"; }

// The state one download_chunks call lends to its workers. The queue lock
// and the first error's lock are never held together, nor during a fetch
// or a progress call.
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

  FirstError& errors() { return errors_; }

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

  FirstError errors_;  // its own lock

  std::atomic<uint64_t> bytes_done_{0};   // atomic; sum of stored sizes finished
  std::atomic<uint64_t> chunks_done_{0};  // atomic; chunks finished
  const uint64_t total_;                  // fixed
  const uint64_t count_;                  // fixed
};

void run_worker(SharedDownload& shared, const Store& store, const std::filesystem::path& chunks_dir,
                const ProgressFn& progress, const CancelFlag& cancel) {
  ChunkScratch scratch;  // this worker's buffers, reused from chunk to chunk
  for (;;) {
    if (is_cancelled(cancel)) return;
    if (shared.errors().failed()) return;
    const Chunk* chunk = shared.take();
    if (chunk == nullptr) return;
    Status st = fetch_chunk(store, *chunk, chunks_dir, scratch);
    if (!st.ok()) {
      shared.errors().record(std::move(st).error());
      return;
    }
    if (progress) progress(shared.finish(*chunk));
  }
}

}  // namespace

Status check_chunk(const Chunk& chunk, std::string_view owner) {
  if (is_lower_hex_digest(chunk.id) && chunk.size >= 1 && chunk.size <= kMaxChunkSize &&
      chunk.stored_size >= 1 && chunk.stored_size <= chunk.size) {
    return {};
  }
  return UpdateError::malformed(std::string(owner) + ": bad chunk " + chunk_debug(chunk));
}

char* ChunkBuffer::get(size_t n) {
  if (n > capacity_) {
    buf_.reset();
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    capacity_ = n;
  }
  return buf_.get();
}

namespace {

Status fetch_chunk_unchecked(const Store& store, const Chunk& chunk,
                             const std::filesystem::path& chunks_dir, ChunkScratch& scratch) {
  const std::filesystem::path path = chunks_dir / chunk.id;
  FileLen have = is_file_with_len(path);
  if (have.is_file && have.len == chunk.size) return {};

  const std::string key = chunk_store_key(chunk);
  std::string& stored = scratch.stored;
  // The expected size lets the store stop reading as soon as an answer is
  // longer than the manifest allows.
  QV_TRY(store.fetch_into(key, FetchLimit{chunk.stored_size}, stored));
  if (stored.size() != chunk.stored_size) {
    return UpdateError::untrusted(key + ": " + std::to_string(stored.size()) +
                                  " bytes, the manifest says " + std::to_string(chunk.stored_size));
  }

  std::string_view raw;
  if (chunk.stored_size < chunk.size) {
    char* decoded = scratch.raw.get(chunk.size);
    size_t n;
    {
      DCtxPtr dctx(ZSTD_createDCtx());
      if (!dctx) return UpdateError::io(ENOMEM);
      n = ZSTD_decompressDCtx(dctx.get(), decoded, chunk.size, stored.data(), stored.size());
    }
    if (ZSTD_isError(n)) return UpdateError::malformed(key + ": " + ZSTD_getErrorName(n));
    raw = std::string_view(decoded, n);
  } else {
    raw = stored;
  }

  if (raw.size() != chunk.size || sha256_hex(raw) != chunk.id) {
    return UpdateError::untrusted(not_hashing(key));
  }
  return write_atomic(path, raw);
}

}  // namespace

Status fetch_chunk(const Store& store, const Chunk& chunk, const std::filesystem::path& chunks_dir,
                   ChunkScratch& scratch) {
  QV_TRY(check_chunk(chunk, "chunk"));
  try {
    return fetch_chunk_unchecked(store, chunk, chunks_dir, scratch);
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  }
}

Status fetch_chunk(const Store& store, const Chunk& chunk,
                   const std::filesystem::path& chunks_dir) {
  ChunkScratch scratch;
  return fetch_chunk(store, chunk, chunks_dir, scratch);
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

  SharedDownload shared(chunks, total);
  run_workers(
      workers, [&] { run_worker(shared, store, chunks_dir, progress, cancel); }, shared.errors(),
      kWorkerFailed);

  if (std::optional<UpdateError> error = shared.errors().get()) return std::move(*error);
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
    return error_from_exception(std::current_exception(), kWorkerFailed);
  }
}

}  // namespace quarvelle
