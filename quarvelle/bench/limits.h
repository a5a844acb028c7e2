// The machine's limits for the work an install and a verify do, measured
// in the same run as the phases so that each phase can be given as a
// fraction of what the hardware allows.
//
// Thread: the caller's thread; the SHA-256 and zstd measurements use one
// core, the drive's limit the threads it is given.
#ifndef QUARVELLE_BENCH_LIMITS_H_
#define QUARVELLE_BENCH_LIMITS_H_

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarvelle/bench/bench_result.h"
#include "quarvelle/testing/publisher.h"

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

// The drive's limit for writing a build: `threads` threads write the
// build's files, held in memory, into new files in a folder inside `dir`
// (taking pieces of at most 16 MiB in file order, each thread the next
// piece), then fully flush every file (fsync; the same threads share the
// files). The timed span runs from the first write to the last flush; the
// folders and the empty files are made before it and removed after. The
// rate counts the build's bytes.
BenchResult<Rate> drive_limit(const std::filesystem::path& dir,
                              const std::vector<testing::SourceFile>& files, unsigned threads);

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_LIMITS_H_
