// quarvelle_bench: the engine's end-to-end benchmark. Publishes a realistic
// build with the test publisher and measures, in one run, installs from a
// folder store and from nginx on 127.0.0.1, casync's extract of the same
// tree, a 1% update, verify against `openssl dgst -sha256`, and the
// machine's limits; prints a table and writes the figures as JSON.
//
//   quarvelle_bench [--smoke] [--size MIB] [--workers N] [--rounds N]
//                   [--work DIR] [--json FILE] [--keep]
//
// The two installs and casync's extract are run --rounds times (3 by
// default), in a rotating order so that none always inherits the page-cache
// and write-back pressure of the same other one; each figure is the median
// of its runs. The drive's limit is the build written and flushed from
// memory by --workers threads; installs are given as a ratio to it and to
// casync's extract.
//
// --smoke publishes a build of a few MiB so that every phase runs in
// seconds; it fails only on errors, never on the targets. The exit code is
// 0 when every phase ran (targets missed or not), 1 on an error, 2 on a
// usage error.
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/bench/bench_result.h"
#include "quarvelle/bench/build_gen.h"
#include "quarvelle/bench/child.h"
#include "quarvelle/bench/limits.h"
#include "quarvelle/bench/process.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle::bench {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

struct Options {
  bool smoke = false;
  uint64_t size_mib = 2048;
  uint64_t workers = 8;
  uint64_t rounds = 3;
  std::string work;
  std::string json;
  bool keep = false;
};

void note(const std::string& s) { std::fprintf(stderr, "bench: %s\n", s.c_str()); }

// One measured run of a program.
struct Measured {
  double seconds = 0;
  uint64_t max_rss = 0;
  JsonValue report;          // the child's JSON answer, when it gives one
  std::vector<double> runs;  // every run's seconds, when `seconds` is their median
};

double mbps(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

std::string self_exe();

// An outside program (casync, openssl), run through `child-run` so that its
// peak memory is measured from a small parent.
BenchResult<Measured> run_tool(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {self_exe(), "child-run"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  QV_ASSIGN_OR_RETURN(ChildRun run, run_program(wrapped, true));
  auto parsed = parse_json(run.out);
  if (run.exit_code != 0 || !parsed.ok()) return unexpected("cannot run " + argv[0]);
  const JsonValue& r = *parsed;
  auto field = [&](std::string_view k) {
    const JsonValue* v = r.find(k);
    return v ? v->text() : std::string("0");
  };
  if (field("exitCode") != "0") {
    return unexpected(argv[0] + " " + argv[1] + " exited with " + field("exitCode"));
  }
  Measured m;
  m.seconds = std::strtod(field("seconds").c_str(), nullptr);
  m.max_rss = std::strtoull(field("peakRssBytes").c_str(), nullptr, 10);
  return m;
}

BenchResult<Measured> run_checked(const std::vector<std::string>& argv, bool json_answer) {
  QV_ASSIGN_OR_RETURN(ChildRun run, run_program(argv, json_answer));
  if (run.exit_code != 0) {
    return unexpected(argv[0] + " " + argv[1] + " exited with " + std::to_string(run.exit_code));
  }
  Measured m{run.seconds, run.max_rss, JsonValue(), {}};
  if (json_answer) {
    auto parsed = parse_json(run.out);
    if (!parsed.ok()) return unexpected("unreadable answer from " + argv[1] + ": " + run.out);
    m.report = std::move(parsed).value();
    // The child's own peak, read by itself: exact, where ru_maxrss may
    // still count pages of the parent from before exec.
    if (const JsonValue* hwm = m.report.find("peakRssBytes")) {
      m.max_rss = std::strtoull(hwm->text().c_str(), nullptr, 10);
    }
  }
  return m;
}

// Gives freed memory back to the system and resets this process's peak
// resident mark, which a forked child would otherwise inherit.
void slim_down() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes back every dirty page before a timed phase, so that no phase pays
// for the writes of the one before it (publishing and casync do not flush
// their files).
void settle() { ::sync(); }

uint64_t report_u64(const JsonValue& v, std::string_view key) {
  const JsonValue* f = v.find(key);
  return f ? std::strtoull(f->text().c_str(), nullptr, 10) : 0;
}

std::string self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "quarvelle_bench" : p.string();
}

// The figures of one run, gathered as the phases go.
struct Figures {
  // build
  uint64_t build_bytes = 0;
  uint64_t files = 0;
  uint64_t chunks = 0;
  uint64_t stored_bytes = 0;
  uint64_t largest_stored = 0;      // the largest stored chunk object...
  uint64_t largest_stored_raw = 0;  // ...and its raw size
  double publish_seconds = 0;
  // limits
  Rate sha, zstd, drive;
  uint64_t drive_threads = 0;
  // phases
  Measured install_dir, install_http, casync_make, casync_extract, verify, openssl, update;
  uint64_t casync_store_bytes = 0;
  uint64_t changed_bytes = 0;         // bytes that differ between b1 and b2
  uint64_t changed_chunk_raw = 0;     // raw bytes of b2's new chunks
  uint64_t changed_chunk_stored = 0;  // stored bytes of b2's new chunks
  uint64_t update_downloaded = 0;     // chunk bytes the update fetched
  uint64_t update_fetched_all = 0;    // every byte it fetched (envelope, manifest too)
  uint64_t update_bad_files = 1;
  uint64_t rss_bound() const { return 8 * (largest_stored + largest_stored_raw) + 64 * kMiB; }
};

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The regular files under `dir`, skipping the engine's own .brackenhue
// folder.
std::vector<std::string> game_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == ".brackenhue") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  return out;
}

// `openssl dgst -sha256` over the files, in batches that fit a command line.
BenchResult<Measured> openssl_digest(const std::vector<std::string>& files) {
  Measured total;
  for (size_t at = 0; at < files.size(); at += 400) {
    std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
    for (size_t i = at; i < std::min(files.size(), at + 400); ++i) argv.push_back(files[i]);
    QV_ASSIGN_OR_RETURN(Measured run, run_tool(argv));
    total.seconds += run.seconds;
    total.max_rss = std::max(total.max_rss, run.max_rss);
  }
  return total;
}

BenchResult<Measured> best_of(int n, const std::function<BenchResult<Measured>()>& f) {
  Measured best;
  for (int i = 0; i < n; ++i) {
    QV_ASSIGN_OR_RETURN(Measured m, f());
    if (i == 0 || m.seconds < best.seconds) best = std::move(m);
  }
  return best;
}

// The run with the median time of `runs` (an odd count; the later of the two
// middle ones otherwise), keeping every run's time and the highest peak
// memory of them all.
Measured median_of(std::vector<Measured> runs) {
  std::vector<double> times;
  uint64_t rss = 0;
  for (const Measured& m : runs) {
    times.push_back(m.seconds);
    rss = std::max(rss, m.max_rss);
  }
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  Measured mid = std::move(runs[runs.size() / 2]);
  mid.runs = std::move(times);
  mid.max_rss = rss;
  return mid;
}

struct Paths {
  fs::path work, store, src, keys, inst_dir, inst_http, casync_store, casync_index, casync_out,
      nginx;
};

BenchStatus run_phases(const Options& o, const Paths& p, Figures* f) {
  GenOptions gen;
  if (o.smoke) {
    gen.total_bytes = 8 * kMiB;
    gen.min_chunk = 64 * 1024;
    gen.max_chunk = 1 * kMiB;
    gen.small_files = 40;
    gen.small_max = 32 * 1024;
  } else {
    gen.total_bytes = o.size_mib * kMiB;
  }

  // The build, published; its source tree for casync.
  note("generating and publishing build b1 (" + std::to_string(gen.total_bytes / kMiB) + " MiB)");
  auto t0 = std::chrono::steady_clock::now();
  testing::Publisher publisher(p.store);
  testing::BuildSpec spec = make_build(gen);
  Result<testing::PublishedBuild> b1 = publisher.publish_build(spec);
  if (!b1.ok()) return unexpected("publish b1: " + b1.error().text());
  if (auto s = publisher.publish_pointer(*b1, testing::PointerSpec{}); !s.ok()) {
    return unexpected("publish pointer: " + s.error().text());
  }
  f->publish_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (auto s = testing::write_file(p.keys, publisher.trusted_keys_json()); !s.ok()) {
    return unexpected(s.error().text());
  }
  if (auto s = testing::write_game_files(p.src, spec.files); !s.ok()) {
    return unexpected("source tree: " + s.error().text());
  }
  note("the drive's limit: the build written and flushed from memory by " +
       std::to_string(o.workers) + " threads");
  settle();
  QV_ASSIGN_OR_RETURN(f->drive, drive_limit(p.work, spec.files, static_cast<unsigned>(o.workers)));
  f->drive_threads = o.workers;
  // The children's peak memory must be their own: a forked child starts
  // with the pages of its parent, so the parent lets go of the build here
  // and makes it again for the update.
  spec = {};
  slim_down();
  std::set<std::string> b1_ids;
  std::vector<CompressedObject> zst;
  for (const FileEntry& e : b1->manifest.files) {
    f->build_bytes += e.size;
    f->files += 1;
    for (const Chunk& c : e.chunks) {
      if (!b1_ids.insert(c.id).second) continue;
      f->chunks += 1;
      f->stored_bytes += c.stored_size;
      if (c.stored_size > f->largest_stored ||
          (c.stored_size == f->largest_stored && c.size > f->largest_stored_raw)) {
        f->largest_stored = c.stored_size;
        f->largest_stored_raw = c.size;
      }
      if (c.stored_size < c.size)
        zst.push_back({publisher.object_path(chunk_store_key(c)), c.size});
    }
  }

  note("hardware limits");
  f->sha = sha256_limit(o.smoke ? 64 * kMiB : 2048 * kMiB);
  QV_ASSIGN_OR_RETURN(f->zstd, zstd_limit(zst));

  // casync: its own chunk store made once from the same tree, then the
  // timed extracts into an empty folder. Only what the engine restores is
  // kept (contents, permissions, symlinks), and both digest with SHA-256
  // and decompress zstd, so neither side does work the other skips.
  note("casync make");
  const std::vector<std::string> casync_flags = {"--digest=sha256", "--compression=zstd",
                                                 "--without=all", "--with=permissions",
                                                 "--with=symlinks"};
  std::vector<std::string> make = {"casync", "make", "--store=" + p.casync_store.string()};
  make.insert(make.end(), casync_flags.begin(), casync_flags.end());
  make.push_back(p.casync_index.string());
  make.push_back(p.src.string());
  QV_ASSIGN_OR_RETURN(f->casync_make, run_tool(make));
  f->casync_store_bytes = folder_bytes(p.casync_store);
  remove_tree(p.src);
  const std::vector<std::string> extract = {"casync",
                                            "extract",
                                            "--store=" + p.casync_store.string(),
                                            "--without=all",
                                            "--with=permissions",
                                            "--with=symlinks",
                                            "--seed-output=no",
                                            "--reflink=no",
                                            "--hardlink=no",
                                            p.casync_index.string(),
                                            p.casync_out.string()};

  const std::string self = self_exe();
  const std::string workers = std::to_string(o.workers);
  QV_ASSIGN_OR_RETURN(Nginx nginx, Nginx::start(p.store, p.nginx));

  // Each round runs the three in another order, each into an empty folder
  // after the dirty pages of the one before were written back.
  struct Contender {
    std::string name;
    std::function<BenchResult<Measured>()> run;
    fs::path out;
    std::vector<Measured> runs;
  };
  std::vector<Contender> contenders = {
      {"install from the folder store",
       [&] {
         return run_checked({self, "child-install", p.store.string(), p.inst_dir.string(),
                             p.keys.string(), workers},
                            true);
       },
       p.inst_dir,
       {}},
      {"install over HTTP from nginx at " + nginx.address(),
       [&] {
         return run_checked({self, "child-install", nginx.address(), p.inst_http.string(),
                             p.keys.string(), workers},
                            true);
       },
       p.inst_http,
       {}},
      {"casync extract", [&] { return run_tool(extract); }, p.casync_out, {}},
  };
  const uint64_t rounds = std::max<uint64_t>(o.rounds, 1);
  for (uint64_t r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(r + k) % contenders.size()];
      note("round " + std::to_string(r + 1) + " of " + std::to_string(rounds) + ": " + c.name);
      remove_tree(c.out);
      settle();
      QV_ASSIGN_OR_RETURN(Measured m, c.run());
      c.runs.push_back(std::move(m));
    }
  }
  f->install_dir = median_of(std::move(contenders[0].runs));
  f->install_http = median_of(std::move(contenders[1].runs));
  f->casync_extract = median_of(std::move(contenders[2].runs));
  remove_tree(p.casync_out);

  note("verify against openssl dgst -sha256 (warm page cache)");
  settle();
  std::vector<std::string> files = game_files(p.inst_dir);
  QV_TRY(openssl_digest(files));  // warms the page cache
  QV_ASSIGN_OR_RETURN(f->verify, best_of(2, [&] {
                        return run_checked({self, "child-verify", p.inst_dir.string()}, true);
                      }));
  if (report_u64(f->verify.report, "bad") != 0)
    return unexpected(std::string("verify found bad files"));
  QV_ASSIGN_OR_RETURN(f->openssl, best_of(2, [&] { return openssl_digest(files); }));
  remove_tree(p.inst_dir);

  // The update: 1% of the bytes changed, published as b2, applied over
  // HTTP to the HTTP install.
  note("update changing 1% of the bytes, over HTTP");
  spec = make_build(gen);
  f->changed_bytes = change_build(&spec, 0.01, gen.seed);
  Result<testing::PublishedBuild> b2 = publisher.publish_build(spec);
  if (!b2.ok()) return unexpected("publish b2: " + b2.error().text());
  spec = {};
  slim_down();
  if (auto s = publisher.publish_pointer(*b2, testing::pointer([](auto& ps) { ps.seq = 2; }));
      !s.ok()) {
    return unexpected("publish pointer: " + s.error().text());
  }
  std::set<std::string> counted;
  for (const FileEntry& e : b2->manifest.files) {
    for (const Chunk& c : e.chunks) {
      if (b1_ids.count(c.id) || !counted.insert(c.id).second) continue;
      f->changed_chunk_raw += c.size;
      f->changed_chunk_stored += c.stored_size;
    }
  }
  settle();
  QV_ASSIGN_OR_RETURN(f->update, run_checked({self, "child-install", nginx.address(),
                                              p.inst_http.string(), p.keys.string(), workers},
                                             true));
  f->update_downloaded = report_u64(f->update.report, "chunkFetchedBytes");
  f->update_fetched_all = report_u64(f->update.report, "fetchedBytes");
  nginx.stop();
  QV_ASSIGN_OR_RETURN(Measured check,
                      run_checked({self, "child-verify", p.inst_http.string()}, true));
  f->update_bad_files = report_u64(check.report, "bad");
  if (f->update_bad_files != 0)
    return unexpected(std::string("the updated install does not verify"));
  remove_tree(p.inst_http);
  return {};
}

// ----- output -----

struct Targets {
  double install_dir_ratio, install_http_ratio, verify_ratio;
  bool install_dir_met, install_http_met, verify_met, update_met, rss_met;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

Targets targets_of(const Figures& f) {
  Targets t{};
  t.install_dir_ratio = ratio(f.install_dir.seconds, f.casync_extract.seconds);
  t.install_http_ratio = ratio(f.install_http.seconds, f.install_dir.seconds);
  t.verify_ratio = ratio(f.openssl.seconds, f.verify.seconds);
  t.install_dir_met = t.install_dir_ratio <= 1.0;
  t.install_http_met = t.install_http_ratio <= 1.1;
  t.verify_met = t.verify_ratio >= 0.9;
  t.update_met = f.update_downloaded <= f.changed_chunk_stored;
  t.rss_met =
      std::max({f.install_dir.max_rss, f.install_http.max_rss, f.update.max_rss}) < f.rss_bound();
  return t;
}

std::string mib(uint64_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / kMiB);
  return buf;
}

void print_table(const Figures& f, const Targets& t) {
  auto row = [](const char* name, double sec, double rate, uint64_t rss, const std::string& extra) {
    std::printf("%-28s %9.3f %10.1f %12s  %s\n", name, sec, rate, rss ? mib(rss).c_str() : "-",
                extra.c_str());
  };
  auto frac = [](double a, double limit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", ratio(a, limit));
    return std::string(buf);
  };
  auto runs = [](const Measured& m) {
    std::string out = "median of";
    for (double r : m.runs) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.2f", r);
      out += buf;
    }
    return m.runs.size() > 1 ? out : std::string();
  };
  const uint64_t B = f.build_bytes;
  std::printf(
      "\nbuild: %s in %llu files, %llu chunks, stored %s; largest stored chunk %s (raw %s)\n",
      mib(B).c_str(), static_cast<unsigned long long>(f.files),
      static_cast<unsigned long long>(f.chunks), mib(f.stored_bytes).c_str(),
      mib(f.largest_stored).c_str(), mib(f.largest_stored_raw).c_str());
  std::printf("\n%-28s %9s %10s %12s  %s\n", "phase", "seconds", "MB/s", "peak RSS", "notes");
  const double drive = f.drive.seconds;
  row("install, folder store", f.install_dir.seconds, mbps(B, f.install_dir.seconds),
      f.install_dir.max_rss,
      "x" + frac(f.install_dir.seconds, f.casync_extract.seconds) + " casync, x" +
          frac(f.install_dir.seconds, drive) + " drive limit; " + runs(f.install_dir));
  row("install, HTTP (nginx)", f.install_http.seconds, mbps(B, f.install_http.seconds),
      f.install_http.max_rss,
      "x" + frac(f.install_http.seconds, f.casync_extract.seconds) + " casync, x" +
          frac(f.install_http.seconds, drive) + " drive limit; " + runs(f.install_http));
  row("casync make (once)", f.casync_make.seconds, mbps(B, f.casync_make.seconds),
      f.casync_make.max_rss, "store " + mib(f.casync_store_bytes));
  row("casync extract", f.casync_extract.seconds, mbps(B, f.casync_extract.seconds),
      f.casync_extract.max_rss,
      "x" + frac(f.casync_extract.seconds, drive) + " drive limit; " + runs(f.casync_extract));
  row("drive limit", drive, f.drive.mb_per_s(), 0,
      "the build written and flushed from memory, " + std::to_string(f.drive_threads) + " threads");
  double ver = mbps(B, f.verify.seconds), ossl = mbps(B, f.openssl.seconds);
  row("verify", f.verify.seconds, ver, f.verify.max_rss,
      frac(ver, ossl) + " of openssl; " + frac(ver, f.sha.mb_per_s()) + " of SHA-256 limit");
  row("openssl dgst -sha256", f.openssl.seconds, ossl, f.openssl.max_rss,
      frac(ossl, f.sha.mb_per_s()) + " of SHA-256 limit");
  row("update 1%, HTTP", f.update.seconds,
      mbps(report_u64(f.update.report, "stageBytes"), f.update.seconds), f.update.max_rss,
      "downloaded " + mib(f.update_downloaded) + " (changed chunks " + mib(f.changed_chunk_stored) +
          " stored, changed bytes " + mib(f.changed_bytes) + "); files rebuilt " +
          mib(report_u64(f.update.report, "stageBytes")));
  std::printf("\nlimits (one core): SHA-256 %.0f MB/s, zstd decompression %.0f MB/s\n",
              f.sha.mb_per_s(), f.zstd.mb_per_s());
  auto met = [](bool b) { return b ? "met" : "NOT met"; };
  std::printf("\ntargets:\n");
  std::printf("  install (folder) / casync extract = %.2f  (<= 1.0)  %s\n", t.install_dir_ratio,
              met(t.install_dir_met));
  std::printf("  install (HTTP) / install (folder) = %.2f  (<= 1.1)  %s\n", t.install_http_ratio,
              met(t.install_http_met));
  std::printf("  verify / openssl throughput      = %.2f  (>= 0.9)  %s\n", t.verify_ratio,
              met(t.verify_met));
  std::printf("  update downloaded %s <= changed chunks %s  %s\n", mib(f.update_downloaded).c_str(),
              mib(f.changed_chunk_stored).c_str(), met(t.update_met));
  std::printf(
      "  install peak RSS %s < %s  %s\n",
      mib(std::max({f.install_dir.max_rss, f.install_http.max_rss, f.update.max_rss})).c_str(),
      mib(f.rss_bound()).c_str(), met(t.rss_met));
}

std::string num(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", d);
  return buf;
}

std::string to_json(const Options& o, const Figures& f, const Targets& t) {
  JsonWriter j(JsonStyle::kPretty);
  auto kv_num = [&](const char* k, double v) {
    j.key(k);
    j.number_value(num(v));
  };
  auto kv_u64 = [&](const char* k, uint64_t v) {
    j.key(k);
    j.u64_value(v);
  };
  auto measured = [&](const char* k, const Measured& m, uint64_t bytes) {
    j.key(k);
    j.begin_object();
    kv_num("seconds", m.seconds);
    kv_num("mbPerS", mbps(bytes, m.seconds));
    kv_u64("peakRssBytes", m.max_rss);
    if (m.runs.size() > 1) {
      j.key("runSeconds");  // every run; "seconds" is their median
      j.begin_array();
      for (double r : m.runs) j.number_value(num(r));
      j.end_array();
    }
    j.end_object();
  };
  j.begin_object();
  j.key("schema");
  j.string_value("quarvelle.bench/1");
  {
    std::time_t now = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    j.key("time");
    j.string_value(buf);
  }
  j.key("machine");
  j.begin_object();
  {
    struct utsname u {};
    ::uname(&u);
    j.key("kernel");
    j.string_value(std::string(u.sysname) + " " + u.release);
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model;
    while (std::getline(cpu, line)) {
      if (line.rfind("model name", 0) == 0) {
        model = line.substr(line.find(':') + 2);
        break;
      }
    }
    j.key("cpu");
    j.string_value(model);
    kv_u64("cores", static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  }
  j.end_object();
  j.key("options");
  j.begin_object();
  j.key("smoke");
  j.bool_value(o.smoke);
  kv_u64("workers", o.workers);
  kv_u64("rounds", std::max<uint64_t>(o.rounds, 1));
  j.end_object();
  j.key("build");
  j.begin_object();
  kv_u64("bytes", f.build_bytes);
  kv_u64("files", f.files);
  kv_u64("chunks", f.chunks);
  kv_u64("storedBytes", f.stored_bytes);
  kv_u64("largestStoredChunk", f.largest_stored);
  kv_u64("largestStoredChunkRaw", f.largest_stored_raw);
  kv_num("publishSeconds", f.publish_seconds);
  j.end_object();
  j.key("limits");
  j.begin_object();
  kv_num("sha256MbPerS", f.sha.mb_per_s());
  kv_num("zstdDecompressMbPerS", f.zstd.mb_per_s());
  kv_num("driveSeconds", f.drive.seconds);
  kv_num("driveMbPerS", f.drive.mb_per_s());
  kv_u64("driveThreads", f.drive_threads);
  j.end_object();
  j.key("phases");
  j.begin_object();
  measured("installFolder", f.install_dir, f.build_bytes);
  measured("installHttp", f.install_http, f.build_bytes);
  measured("casyncMake", f.casync_make, f.build_bytes);
  measured("casyncExtract", f.casync_extract, f.build_bytes);
  measured("verify", f.verify, f.build_bytes);
  measured("opensslDgst", f.openssl, f.build_bytes);
  measured("update", f.update, report_u64(f.update.report, "stageBytes"));
  j.end_object();
  j.key("update");
  j.begin_object();
  kv_u64("changedBytes", f.changed_bytes);
  kv_u64("changedChunkRawBytes", f.changed_chunk_raw);
  kv_u64("changedChunkStoredBytes", f.changed_chunk_stored);
  kv_u64("downloadedChunkBytes", f.update_downloaded);
  kv_u64("fetchedBytes", f.update_fetched_all);
  kv_u64("rebuiltFileBytes", report_u64(f.update.report, "stageBytes"));
  kv_u64("reusedBytes", report_u64(f.update.report, "planReuseBytes"));
  j.end_object();
  // Times as multiples of the drive's limit (1.0 would be the limit itself).
  j.key("timeVsDriveLimit");
  j.begin_object();
  kv_num("installFolder", ratio(f.install_dir.seconds, f.drive.seconds));
  kv_num("installHttp", ratio(f.install_http.seconds, f.drive.seconds));
  kv_num("casyncExtract", ratio(f.casync_extract.seconds, f.drive.seconds));
  j.end_object();
  j.key("fractionOfLimit");
  j.begin_object();
  kv_num("installFolderOfZstd", mbps(f.build_bytes, f.install_dir.seconds) / f.zstd.mb_per_s());
  kv_num("verifyOfSha256", mbps(f.build_bytes, f.verify.seconds) / f.sha.mb_per_s());
  kv_num("opensslOfSha256", mbps(f.build_bytes, f.openssl.seconds) / f.sha.mb_per_s());
  j.end_object();
  j.key("targets");
  j.begin_object();
  auto target = [&](const char* k, double value, const char* rule, bool met) {
    j.key(k);
    j.begin_object();
    kv_num("value", value);
    j.key("rule");
    j.string_value(rule);
    j.key("met");
    j.bool_value(met);
    j.end_object();
  };
  target("installFolderVsCasync", t.install_dir_ratio, "<= 1.0", t.install_dir_met);
  target("installHttpVsFolder", t.install_http_ratio, "<= 1.1", t.install_http_met);
  target("verifyVsOpenssl", t.verify_ratio, ">= 0.9", t.verify_met);
  target("updateDownloadedVsChangedChunks",
         f.changed_chunk_stored ? static_cast<double>(f.update_downloaded) /
                                      static_cast<double>(f.changed_chunk_stored)
                                : 0,
         "<= 1.0", t.update_met);
  uint64_t rss = std::max({f.install_dir.max_rss, f.install_http.max_rss, f.update.max_rss});
  target("installPeakRssVsBound", static_cast<double>(rss) / static_cast<double>(f.rss_bound()),
         "< 1.0", t.rss_met);
  j.end_object();
  j.end_object();
  return j.take() + "\n";
}

int usage(const char* msg) {
  std::fprintf(stderr,
               "quarvelle_bench: %s\nusage: quarvelle_bench [--smoke] [--size MIB] "
               "[--workers N] [--rounds N] [--work DIR] [--json FILE] [--keep]\n",
               msg);
  return 2;
}

int run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--size" || a == "--workers" || a == "--rounds" || a == "--work" ||
               a == "--json") {
      const char* v = value();
      if (!v) return usage("option needs a value");
      if (a == "--size") o.size_mib = std::strtoull(v, nullptr, 10);
      if (a == "--workers") o.workers = std::strtoull(v, nullptr, 10);
      if (a == "--rounds") o.rounds = std::strtoull(v, nullptr, 10);
      if (a == "--work") o.work = v;
      if (a == "--json") o.json = v;
    } else {
      return usage("unknown option");
    }
  }
  if (o.size_mib == 0) return usage("--size must be at least 1");

  fs::path base = o.work.empty() ? fs::temp_directory_path() : fs::path(o.work);
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string tmpl = (base / "quarvelle-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "quarvelle_bench: cannot make a folder in %s\n", base.c_str());
    return 1;
  }
  Paths p;
  p.work = tmpl;
  p.store = p.work / "store";
  p.src = p.work / "src";
  p.keys = p.work / "trusted.json";
  p.inst_dir = p.work / "install-folder";
  p.inst_http = p.work / "install-http";
  p.casync_store = p.work / "casync.castr";
  p.casync_index = p.work / "casync.caidx";
  p.casync_out = p.work / "casync-out";
  p.nginx = p.work / "nginx";

  Figures f;
  BenchStatus status = run_phases(o, p, &f);
  if (!o.keep) remove_tree(p.work);
  if (!status.ok()) {
    std::fprintf(stderr, "quarvelle_bench: %s\n", status.error().c_str());
    return 1;
  }
  Targets t = targets_of(f);
  print_table(f, t);
  if (!o.json.empty()) {
    std::ofstream out(o.json);
    out << to_json(o, f, t);
    if (!out) {
      std::fprintf(stderr, "quarvelle_bench: cannot write %s\n", o.json.c_str());
      return 1;
    }
    std::printf("\nfigures written to %s\n", o.json.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace quarvelle::bench

int main(int argc, char** argv) {
  int child = quarvelle::bench::run_child_command(argc, argv);
  if (child >= 0) return child;
  return quarvelle::bench::run(argc, argv);
}
