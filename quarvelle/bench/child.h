// The engine work the benchmark measures, run inside a child process of
// the benchmark so that each run's peak resident memory is its own:
//
//   quarvelle_bench child-install STORE DIR KEYS WORKERS
//     check the "stable" channel and apply it to DIR
//   quarvelle_bench child-verify DIR
//     verify the build installed in DIR
//   quarvelle_bench child-run PROGRAM [ARGS...]
//     run a program (its output dropped) and report its wall time, exit
//     code and peak memory
//
// Each prints one JSON object with its timings and counts on stdout and
// exits 0, or prints the engine's error on stderr and exits 1.
#ifndef QUARVELLE_BENCH_CHILD_H_
#define QUARVELLE_BENCH_CHILD_H_

namespace quarvelle::bench {

// Runs a child command when argv names one; answers the exit code, or -1
// when argv is not a child command.
int run_child_command(int argc, char** argv);

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_CHILD_H_
