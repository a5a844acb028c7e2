/*
 * Runs one measured job per process and prints the result as a single line of JSON.
 * run_child_command picks the job from argv[1]. An install wraps the opened store in a
 * CountingStore and passes that to both the check and the apply, so the counts cover the two
 * together. Errors leave through fail, before anything has been written to stdout, so a reader of
 * stdout sees either a whole object or nothing.
 */
#include "quarvelle/bench/child.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/bench/process.h"
#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/keys/trusted_keys.h"

namespace quarvelle::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The version is written out again in kLauncherVersion; this text goes to open_store, the other to
// the check and the apply, so change both together.
constexpr const char* kUserAgent = "brackenhue-launcher/0.2.1 (mac-arm64)";
constexpr const char* kLauncherVersion = "0.2.1";

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts what crosses the store: every fetched byte, and the chunk bytes
// apart.
class CountingStore final : public Store {
 public:
  // Takes ownership of the wrapped store, which lives as long as the wrapper.
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }

  uint64_t bytes() const { return bytes_.load(); }
  uint64_t chunk_bytes() const { return chunk_bytes_.load(); }
  uint64_t chunk_fetches() const { return chunk_fetches_.load(); }

 protected:
  Result<std::string> fetch_object(std::string_view key,
                                   std::optional<FetchLimit> limit) const override {
    Result<std::string> r = limit ? inner_->fetch(key, *limit) : inner_->fetch(key);
    // A failed fetch adds nothing to the counts.
    if (r.ok()) count(key, r->size());
    return r;
  }
  // Passed on as it came, so that the engine's buffers are reused as they
  // would be without the count.
  Status fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                           std::string& out) const override {
    // Without a limit the base class's version takes the call, and nothing is counted at this
    // point.
    if (!limit) return Store::fetch_object_into(key, limit, out);
    QV_TRY(inner_->fetch_into(key, *limit, out));
    count(key, out.size());
    return {};
  }

 private:
  // Const because the fetch overrides that call it are const, which is also why the counters are
  // mutable.
  void count(std::string_view key, uint64_t n) const {
    bytes_ += n;
    // The prefix is 11 characters long. A shorter key yields a shorter piece and simply does not
    // match.
    if (key.substr(0, 11) == "ue5/chunks/") {
      chunk_bytes_ += n;
      chunk_fetches_ += 1;
    }
  }

  std::unique_ptr<Store> inner_;
  // Atomic because apply_update is given a worker count and may fetch from several threads. The
  // three counters are updated one after another, so they agree with each other only once fetching
  // has ended; child_install reads them after the apply returns.
  mutable std::atomic<uint64_t> bytes_{0};
  mutable std::atomic<uint64_t> chunk_bytes_{0};
  mutable std::atomic<uint64_t> chunk_fetches_{0};
};

// VmHWM of this process: its peak resident set since exec.
uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in KiB: strtoull skips the blanks after the 6-character label and stops before
    // the unit, so 1234 becomes 1263616 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  // Zero stands for "not known", for instance where /proc cannot be read.
  return 0;
}

// Answers the exit code 1, so that callers can report and return in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "quarvelle_bench: %s\n", what.c_str());
  return 1;
}

int child_install(const std::string& address, const std::string& dir, const std::string& keys_path,
                  uint64_t workers) {
  Result<std::string> key_text = read_file(keys_path);
  if (!key_text.ok()) return fail(keys_path + ": " + key_text.error().text());
  auto keys = parse_trusted_keys_file(*key_text, keys_path);
  if (!keys.ok()) return fail(keys.error());
  Result<std::unique_ptr<Store>> opened = open_store(address, kUserAgent);
  if (!opened.ok()) return fail(opened.error().text());
  CountingStore store(std::move(opened).value());

  // The clock starts after the keys are read and the store is opened, so neither is part of the
  // timings.
  auto t0 = Clock::now();
  Result<CheckResult> check = check_channel(store, *keys, "stable", kLauncherVersion, dir);
  if (!check.ok()) return fail("check: " + check.error().text());
  double check_seconds = since(t0);
  UpdateTarget target{check->pointer.channel, check->manifest, check->manifest_bytes,
                      check->pointer.seq};
  ApplyOptions options;
  options.launcher_version = kLauncherVersion;
  options.workers = workers;
  // Never set here; the engine call takes a flag, and a benchmark run goes to its end.
  CancelFlag cancel{false};
  Status applied = apply_update(
      dir, store, target, check->plan, options, [](Progress) {}, cancel);
  if (!applied.ok()) return fail("apply: " + applied.error().text());
  // Measured from the same start as check_seconds and so includes it: 12.5 and 0.5 mean that 12
  // seconds went to the apply.
  double seconds = since(t0);

  JsonWriter out(JsonStyle::kCompact);
  out.begin_object();
  out.key("seconds");
  // to_string writes a finite double in plain decimal form with six places, which is a valid JSON
  // number.
  out.number_value(std::to_string(seconds));
  out.key("checkSeconds");
  out.number_value(std::to_string(check_seconds));
  // peak_rss is read while this list is built, after the apply, so the peak covers the check and
  // the apply.
  const std::pair<const char*, uint64_t> counts[] = {
      {"fetchedBytes", store.bytes()},
      {"chunkFetchedBytes", store.chunk_bytes()},
      {"chunkFetches", store.chunk_fetches()},
      {"planDownloadBytes", check->plan.download_bytes},
      {"planDownloadChunks", check->plan.download.size()},
      {"planReuseBytes", check->plan.reuse_bytes},
      {"stageBytes", check->plan.stage_bytes},
      {"peakRssBytes", peak_rss()},
  };
  for (const auto& [k, v] : counts) {
    out.key(k);
    out.u64_value(v);
  }
  out.end_object();
  std::printf("%s\n", out.text().c_str());
  return 0;
}

int child_verify(const std::string& dir) {
  CancelFlag cancel{false};
  auto t0 = Clock::now();
  Result<std::vector<std::string>> bad = verify_install(
      dir, [](Progress) {}, cancel);
  if (!bad.ok()) return fail("verify: " + bad.error().text());
  double seconds = since(t0);
  JsonWriter out(JsonStyle::kCompact);
  out.begin_object();
  out.key("seconds");
  out.number_value(std::to_string(seconds));
  out.key("bad");
  // Bad entries are a result and not a failure: the exit code is still 0, and the caller has to
  // look at this count.
  out.u64_value(bad->size());
  out.key("peakRssBytes");
  out.u64_value(peak_rss());
  out.end_object();
  std::printf("%s\n", out.text().c_str());
  return 0;
}

// Runs a program from this small process, so that its peak memory as
// wait4 reports it is its own and not that of the large benchmark process
// that forked it (Linux carries a process's peak across fork and exec).
int child_run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The program's output is not captured, so it cannot mix with the JSON line on stdout.
  BenchResult<ChildRun> r = run_program(args, false);
  if (!r.ok()) return fail(r.error());
  JsonWriter out(JsonStyle::kCompact);
  out.begin_object();
  out.key("seconds");
  out.number_value(std::to_string(r->seconds));
  out.key("exitCode");
  // run_program yields codes from 0 to 255, so the cast loses nothing. A non-zero code is only
  // reported; this process still exits 0.
  out.u64_value(static_cast<uint64_t>(r->exit_code));
  out.key("peakRssBytes");
  out.u64_value(r->max_rss);
  out.end_object();
  std::printf("%s\n", out.text().c_str());
  return 0;
}

}  // namespace

int run_child_command(int argc, char** argv) {
  // -1 lies outside the exit codes 0 and 1 of the child commands, so the caller can tell "not for
  // me" from a failure.
  if (argc < 2) return -1;
  std::string_view cmd = argv[1];
  if (cmd == "child-install") {
    if (argc != 6) return fail("child-install STORE DIR KEYS WORKERS");
    // A WORKERS text that is not a number is read as 0.
    return child_install(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  }
  if (cmd == "child-run") {
    if (argc < 3) return fail("child-run PROGRAM [ARGS...]");
    // Drops the program name and the command word: "quarvelle_bench child-run ls -l" passes on
    // "ls" and "-l". The check above guarantees the one element run_program needs.
    return child_run(argc - 2, argv + 2);
  }
  if (cmd == "child-verify") {
    if (argc != 3) return fail("child-verify DIR");
    return child_verify(argv[2]);
  }
  return -1;
}

}  // namespace quarvelle::bench
