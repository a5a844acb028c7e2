// Chunk download: fetches the chunks an update needs from the build store
// with a pool of worker threads, turns each stored object back into the
// chunk's raw bytes (zstd when stored smaller than raw), proves them against
// the chunk id and leaves each as a file named by its id in the chunks
// folder (.brackenhue/staging/chunks/<id>).
//
// Memory: each worker holds one stored object and one raw chunk (at most
// 16 MiB each), in buffers it keeps from chunk to chunk; the store is told
// the expected stored size so that an oversized answer is refused as soon as
// it passes it.
//
// Thread: download_chunks starts its workers and joins them all before it
// returns. The store and the progress callback are called from every worker
// at once and must allow that. fetch_chunk runs on the caller's thread.
#ifndef QUARVELLE_ENGINE_DOWNLOAD_H_
#define QUARVELLE_ENGINE_DOWNLOAD_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// The shape every chunk must have before its id names a file or its sizes an
// allocation: a 64-digit lower-case hex id and 1 <= storedSize <= size <=
// 16 MiB. Manifests from the store are validated when checked, but the
// installed manifest read back for a repair is not, so the download and the
// assembly check again here. Malformed "{owner}: bad chunk Chunk(...)".
Status check_chunk(const Chunk& chunk, std::string_view owner);

// A buffer for one chunk at a time that grows to the largest size asked of
// it and keeps its memory; its bytes are not cleared. One owner at a time.
class ChunkBuffer {
 public:
  char* get(size_t n);

 private:
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
};

// The buffers one worker keeps from chunk to chunk, so that a fetch
// allocates only while they grow (chunks are at most 16 MiB).
struct ChunkScratch {
  std::string stored;  // the stored object as the store handed it over
  ChunkBuffer raw;     // the decoded chunk
};

// Makes sure chunks_dir/<id> holds the chunk's raw bytes. A regular file of
// the chunk's length there already counts as done, unread (the assembly
// proves its bytes). Otherwise fetches chunk_store_key(chunk) and checks its
// length ("{key}: {n} bytes, the manifest says {storedSize}", Untrusted),
// decodes a zstd object into exactly `size` bytes (Malformed "{key}: {zstd
// error name}"), checks length and digest (Untrusted "{key} does not hash to
// its id") and writes the file with write_atomic. Store errors pass through.
// chunks_dir must exist. The first form fetches through fresh buffers, the
// second through the caller's.
Status fetch_chunk(const Store& store, const Chunk& chunk, const std::filesystem::path& chunks_dir);
Status fetch_chunk(const Store& store, const Chunk& chunk, const std::filesystem::path& chunks_dir,
                   ChunkScratch& scratch);

// Downloads `chunks` (the plan's download list: distinct ids) into
// staging/chunks of `root` (which the caller has created) with max(workers,
// 1) threads. Each finished chunk reports Progress{Downloading, stored bytes
// done, stored bytes in all, chunks done, chunk count, ""}; reports of
// different workers may arrive out of order. The cancel flag is read before
// each chunk; a started chunk always finishes.
//
// Answer: the first error any worker recorded (later ones are dropped and no
// chunk is started after it); else Cancelled when the flag is set at the
// end; else success. A worker that cannot be started or fails unexpectedly
// records an error too.
Status download_chunks(const std::filesystem::path& root, const Store& store,
                       const std::vector<Chunk>& chunks, uint64_t workers,
                       const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_DOWNLOAD_H_
