// Child processes of the benchmark: programs run to completion with their
// wall time and peak resident memory, and an nginx server kept alive for a
// few phases and always stopped.
//
// Thread: the caller's thread only.
#ifndef QUARVELLE_BENCH_PROCESS_H_
#define QUARVELLE_BENCH_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvelle/bench/bench_result.h"

namespace quarvelle::bench {

struct ChildRun {
  int exit_code = 0;     // 128 + signal number when killed by a signal
  double seconds = 0;    // wall time from fork to reaping
  uint64_t max_rss = 0;  // peak resident set of the child, bytes (ru_maxrss)
  std::string out;       // its standard output, when captured
};

// Runs argv[0] (searched on PATH) with the given arguments and waits for
// it. Standard error goes to ours; standard output is captured when
// `capture` is set, else dropped. Fails only when the program cannot be
// started; a non-zero exit is the caller's to judge.
BenchResult<ChildRun> run_program(const std::vector<std::string>& argv, bool capture);

// A TCP port on 127.0.0.1 that was free a moment ago.
BenchResult<int> free_port();

// nginx serving `root` read-only on 127.0.0.1:port, from a config and log
// folder of its own (`work`). The destructor stops and reaps it.
class Nginx {
 public:
  static BenchResult<Nginx> start(const std::filesystem::path& root,
                                  const std::filesystem::path& work);
  Nginx(Nginx&& other) noexcept;
  Nginx& operator=(Nginx&&) = delete;
  Nginx(const Nginx&) = delete;
  ~Nginx();

  int port() const { return port_; }
  std::string address() const;
  void stop();

 private:
  Nginx(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quarvelle::bench

#endif  // QUARVELLE_BENCH_PROCESS_H_
