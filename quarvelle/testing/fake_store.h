// Test support for code that reads chunks from a store: an in-memory Store
// that counts its requests, can fail or hold chosen keys, and remembers the
// size limit each fetch was given; and helpers that turn raw bytes into a
// Chunk with its stored object (raw, or zstd-compressed at test time).
//
// Thread: every FakeStore member may be called from many threads at once
// (the download workers share one store).
#ifndef QUARVELLE_TESTING_FAKE_STORE_H_
#define QUARVELLE_TESTING_FAKE_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle::testing {

// A chunk together with the object the store holds for it.
struct StoredChunk {
  Chunk chunk;
  std::string key;     // chunk_store_key(chunk)
  std::string object;  // the stored bytes
};

// The chunk of `raw` (id = its SHA-256), stored raw (".bin") or as one zstd
// frame (".zst"; `raw` must compress to fewer bytes than it has).
StoredChunk make_chunk(std::string_view raw, bool compress);

// One zstd frame of `raw` (level 3).
std::string zstd_frame(std::string_view raw);

// `n` bytes that do not repeat within a chunk (a seeded generator), so that
// chunks made from different seeds have different ids.
std::string random_bytes(size_t n, uint32_t seed);

// `n` bytes of numbered text lines: compresses well, differs per seed.
std::string text_bytes(size_t n, uint32_t seed);

class FakeStore final : public Store {
 public:
  // Serves `bytes` under `key` from now on.
  void put(const std::string& key, std::string bytes);
  void put(const StoredChunk& c) { put(c.key, c.object); }
  // Answers `error` for `key` from now on.
  void fail(const std::string& key, UpdateError error);
  // Forgets every object, failure, hook and count.
  void clear();
  // Called on the fetching thread at the start of every fetch, before the
  // answer is chosen; may block (to hold fetches in flight).
  void on_fetch(std::function<void(std::string_view key)> hook);

  int requests(const std::string& key) const;
  int total_requests() const;
  // The limit the last fetch of `key` carried, if any.
  std::optional<uint64_t> last_limit(const std::string& key) const;

  std::string describe() const override { return "fake store"; }

 protected:
  Result<std::string> fetch_object(std::string_view key,
                                   std::optional<FetchLimit> limit) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> objects_;      // guarded by mu_
  std::map<std::string, UpdateError, std::less<>> failures_;     // guarded by mu_
  std::function<void(std::string_view)> hook_;                   // guarded by mu_
  mutable std::map<std::string, int, std::less<>> requests_;     // guarded by mu_
  mutable std::map<std::string, uint64_t, std::less<>> limits_;  // guarded by mu_
};

}  // namespace quarvelle::testing

#endif  // QUARVELLE_TESTING_FAKE_STORE_H_
