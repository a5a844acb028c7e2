// The benchmark's own error values: a plain text that names what failed.
// The benchmark is a developer tool, so its failures are texts for a
// terminal, not UpdateErrors for a player.
#ifndef QUARVELLE_BENCH_BENCH_RESULT_H_
#define QUARVELLE_BENCH_BENCH_RESULT_H_

#include <string>

#include "quarvelle/src/engine/result.h"

namespace quarvelle::bench {

template <typename T>
using BenchResult = Expected<T, std::string>;
using BenchStatus = Expected<void, std::string>;

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_BENCH_RESULT_H_
