/*
 * Builds chunk data for tests and serves it from memory. The helpers turn a size and a seed into
 * repeatable bytes, and bytes into a chunk with its stored object and key. FakeStore keeps objects
 * and planned failures by key; each fetch is recorded, runs the hook, and only then looks up its
 * answer. One mutex guards all of this state but is released while the hook runs.
 */
#include "quarvelle/testing/fake_store.h"

#include <zstd.h>

#include <random>
#include <stdexcept>
#include <utility>

#include "quarvelle/src/keys/digest.h"

namespace quarvelle::testing {

std::string zstd_frame(std::string_view raw) {
  // The bound is the worst case for this input size, so the buffer cannot be too small; it is cut
  // to the real length afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

StoredChunk make_chunk(std::string_view raw, bool compress) {
  StoredChunk c;
  c.chunk.id = sha256_hex(raw);
  c.chunk.size = raw.size();
  c.object = compress ? zstd_frame(raw) : std::string(raw);
  if (compress && c.object.size() >= raw.size()) {
    throw std::invalid_argument("make_chunk: data does not compress");
  }
  c.chunk.stored_size = c.object.size();
  // The key is derived from the chunk record, so the id and both sizes must be set first.
  c.key = chunk_store_key(c.chunk);
  return c;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(gen() & 0xff);
  return out;
}

std::string text_bytes(size_t n, uint32_t seed) {
  std::string out;
  out.reserve(n + 64);
  for (uint64_t i = 0; out.size() < n; ++i) {
    out += "seed " + std::to_string(seed) + " line " + std::to_string(i) + "\n";
  }
  // The loop stops after a whole line, so the text may overshoot: with seed 1 and n = 20, two
  // 14-byte lines are cut to 20.
  out.resize(n);
  return out;
}

void FakeStore::put(const std::string& key, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Failures are looked up before objects, so an old one would hide the new bytes.
  failures_.erase(key);
  objects_[key] = std::move(bytes);
}

void FakeStore::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.clear();
  failures_.clear();
  hook_ = nullptr;
  requests_.clear();
  limits_.clear();
}

void FakeStore::fail(const std::string& key, UpdateError error) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.insert_or_assign(key, std::move(error));
}

void FakeStore::on_fetch(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

int FakeStore::requests(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(key);
  // find() rather than [], which would add an entry for a key never fetched.
  return it == requests_.end() ? 0 : it->second;
}

int FakeStore::total_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [key, count] : requests_) n += count;
  return n;
}

std::optional<uint64_t> FakeStore::last_limit(const std::string& key) const {
  // A fetch without a limit leaves the earlier entry in place.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = limits_.find(key);
  if (it == limits_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> FakeStore::fetch_object(std::string_view key,
                                            std::optional<FetchLimit> limit) const {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the hook and the lookup, so blocked and failing fetches count too.
    ++requests_[std::string(key)];
    if (limit) limits_[std::string(key)] = limit->expected_size;
    hook = hook_;
  }
  // The hook may block, so it runs without the lock.
  if (hook) hook(key);
  // The answer is looked up after the hook, so a hook may call put() or fail() and change what
  // this very fetch returns.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = failures_.find(key); f != failures_.end()) return f->second;
  auto it = objects_.find(key);
  if (it == objects_.end()) return UpdateError::not_found(std::string(key));
  // Answers whatever it holds, even past the limit, so that the caller's
  // own length check can be seen at work.
  return it->second;
}

}  // namespace quarvelle::testing
