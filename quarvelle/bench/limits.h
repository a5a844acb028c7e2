// The machine's limits for the work an install and a verify do, measured
// in the same run as the phases so that each phase can be given as a
// fraction of what the hardware allows.
//
// Thread: the caller's thread; each measurement uses one core.
#ifndef QUARVELLE_BENCH_LIMITS_H_
#define QUARVELLE_BENCH_LIMITS_H_

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarvelle/bench/bench_result.h"

namespace quarvelle::bench {

// A measured rate: `bytes` processed in `seconds`.
struct Rate {
  uint64_t bytes = 0;
  double seconds = 0;
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// SHA-256 over an in-memory buffer, `bytes` in total (same library and
// call as the engine's digests).
Rate sha256_limit(uint64_t bytes);

// A stored chunk: the path of its zstd object and its raw size.
struct CompressedObject {
  std::filesystem::path path;
  uint64_t raw_size = 0;
};

// Decompression of every object into a buffer of its raw size, one
// context reused; the rate counts raw (decompressed) bytes. The objects
// are read into memory first and the reading is not timed.
BenchResult<Rate> zstd_limit(const std::vector<CompressedObject>& objects);

// Sequential writes of 4 MiB blocks to a new file in `dir`, `bytes` in
// total, then one fsync; the timed span includes the fsync. The file is
// removed afterwards.
BenchResult<Rate> write_limit(const std::filesystem::path& dir, uint64_t bytes);

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_LIMITS_H_
