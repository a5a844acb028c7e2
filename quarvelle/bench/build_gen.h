// A game build that looks like the real thing to the engine: a few large
// pak-like files of mixed compressibility cut into chunks of 1 to 16 MiB,
// an executable, and several hundred small files. The content is
// pseudo-random from a fixed seed, so every run publishes the same build.
//
// Thread: pure functions.
#ifndef QUARVELLE_BENCH_BUILD_GEN_H_
#define QUARVELLE_BENCH_BUILD_GEN_H_

#include <cstdint>

#include "quarvelle/testing/publisher.h"

namespace quarvelle::bench {

struct GenOptions {
  uint64_t total_bytes = 2048 * testing::kMiB;
  uint64_t min_chunk = 1 * testing::kMiB;
  uint64_t max_chunk = 16 * testing::kMiB;
  size_t small_files = 400;
  uint64_t small_max = 512 * 1024;  // small files are 1 KiB to this
  uint64_t seed = 1;
};

// Build "b1": about total_bytes in all.
testing::BuildSpec make_build(const GenOptions& options);

// Turns `spec` into the next build "b2" by changing `fraction` of its
// bytes: a few small files rewritten whole and a few stretches inside the
// pak files. Every byte counted is really different afterwards. Answers
// the number of changed bytes.
uint64_t change_build(testing::BuildSpec* spec, double fraction, uint64_t seed);

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_BUILD_GEN_H_
