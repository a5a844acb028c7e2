// quarvelle-driver: runs the update engine from a shell, for tests and for
// poking at a store by hand. Not shipped with the launcher.
//
//   quarvelle-driver check --store ADDR --dir DIR --keys FILE
//                          [--channel NAME] [--launcher-version V] [--wait S]
//   quarvelle-driver update --store ADDR --dir DIR --keys FILE
//                          [--channel NAME] [--launcher-version V] [--workers N]
//                          [--wait S]
//   quarvelle-driver verify --dir DIR [--wait S]
//
// A subcommand prints one JSON object on stdout. An engine error prints
// "error: " and the error's whole text on stderr, control characters
// escaped as in JSON strings (a NUL as \u0000), and exits 1; a usage error
// prints the usage on stderr and exits 2. Update and verify write each
// progress report as one JSON line on stderr, and SIGINT asks them to stop
// (a second SIGINT ends the process at once): they then fail with "stopped".
// An install folder another program is using is waited for (--wait
// seconds, 10 by default) before the command fails with "another program is
// updating this folder"; update holds the folder from its check to its
// commit, as the launcher's update job does.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/keys/trusted_keys.h"

namespace quarvelle {
namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// The launcher's own identity: the driver talks to a store as the launcher
// does.
constexpr const char* kUserAgent = "brackenhue-launcher/0.2.1 (mac-arm64)";
constexpr const char* kDefaultLauncherVersion = "0.2.1";

constexpr const char* kUsage =
    "usage: quarvelle-driver COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  check   what the store offers on a channel, and what installing it takes\n"
    "          (--store, --dir, --keys; --channel, --launcher-version)\n"
    "  update  check, then install what the channel offers\n"
    "          (--store, --dir, --keys; --channel, --launcher-version, --workers)\n"
    "  verify  the installed files that are missing or damaged (--dir)\n"
    "\n"
    "options:\n"
    "  --store ADDR             store address (http(s)://, file:// or a folder)\n"
    "  --dir DIR                install folder\n"
    "  --keys FILE              trusted keys (keys/trusted.json format)\n"
    "  --channel NAME           channel (default stable)\n"
    "  --launcher-version V     launcher version (default 0.2.1)\n"
    "  --workers N              download threads (default 8)\n"
    "  --wait SECONDS           how long to wait for an install folder another program\n"
    "                           is using (default 10)\n";

struct Options {
  std::string store;
  std::string dir;
  std::string keys;
  std::string channel = "stable";
  std::string launcher_version = kDefaultLauncherVersion;
  uint64_t workers = 8;
  std::chrono::milliseconds wait = kFolderLockWait;
};

// The options a command takes, as bits.
enum OptionBit : unsigned {
  kStoreOpt = 1u << 0,
  kDirOpt = 1u << 1,
  kKeysOpt = 1u << 2,
  kChannelOpt = 1u << 3,
  kLauncherVersionOpt = 1u << 4,
  kWorkersOpt = 1u << 5,
  kWaitOpt = 1u << 6,
};

// The longest --wait taken, in seconds: a day.
constexpr uint64_t kMaxWaitSeconds = 86400;

struct UsageError {
  std::string message;
};

// A command's answer: the JSON text to print, or the message to print
// after "error: ".
using Outcome = Expected<std::string, std::string>;

template <typename T>
Expected<T, std::string> engine(Result<T> r) {
  if (!r.ok()) return unexpected(r.error().text());
  return std::move(r).value();
}

Expected<void, std::string> engine(Status s) {
  if (!s.ok()) return unexpected(s.error().text());
  return {};
}

// Set by SIGINT; the engine reads it at its cancel points.
CancelFlag g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_interrupt(int) { g_cancel.store(true, std::memory_order_relaxed); }

// The first SIGINT asks the running operation to stop; the handler is then
// reset, so a second one ends the process as usual.
void stop_on_interrupt() {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
}

// Writes one progress report as a JSON line on stderr. Download workers
// report at the same time: the lock keeps their lines whole.
void report_progress(Progress p) {
  JsonWriter line(JsonStyle::kCompact);
  line.begin_object();
  line.key("phase");
  line.string_value(phase_name(p.phase));
  const std::pair<const char*, uint64_t> counts[] = {
      {"done", p.done},
      {"total", p.total},
      {"itemsDone", p.items_done},
      {"itemsTotal", p.items_total},
  };
  for (const auto& [key, n] : counts) {
    line.key(key);
    line.u64_value(n);
  }
  line.key("detail");
  line.string_value(p.detail);
  line.end_object();
  std::string text = line.take() + "\n";
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// What every engine command needs: the opened store and the trusted keys.
struct Session {
  std::unique_ptr<Store> store;
  TrustedKeys keys;
};

Expected<Session, std::string> open_session(const Options& opts) {
  Result<std::string> key_text = read_file(opts.keys);
  if (!key_text.ok()) return unexpected(opts.keys + ": " + key_text.error().text());
  QV_ASSIGN_OR_RETURN(TrustedKeys keys, parse_trusted_keys_file(*key_text, opts.keys));
  // SIGINT also ends a request under way and a wait between attempts.
  HttpStoreOptions store_options;
  store_options.cancel = &g_cancel;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Store> store,
                      engine(open_store(opts.store, kUserAgent, store_options)));
  return Session{std::move(store), std::move(keys)};
}

// How a command waits for the install folder; update and verify also stop
// waiting on SIGINT.
FolderLockWait folder_wait(const Options& opts) {
  FolderLockWait wait;
  wait.limit = opts.wait;
  wait.cancel = &g_cancel;
  return wait;
}

Outcome run_check(const Options& opts) {
  QV_ASSIGN_OR_RETURN(Session s, open_session(opts));
  QV_ASSIGN_OR_RETURN(CheckResult r,
                      engine(check_channel(*s.store, s.keys, opts.channel, opts.launcher_version,
                                           opts.dir, folder_wait(opts))));
  JsonWriter out(JsonStyle::kPretty);
  out.begin_object();
  out.key("buildId");
  out.string_value(r.pointer.build_id);
  out.key("seq");
  out.u64_value(r.pointer.seq);
  out.key("upToDate");
  out.bool_value(r.up_to_date);
  out.key("installedBuild");
  if (r.installed) {
    out.string_value(r.installed->build_id);
  } else {
    out.null_value();
  }
  const std::pair<const char*, uint64_t> counts[] = {
      {"downloadBytes", r.plan.download_bytes}, {"downloadChunks", r.plan.download.size()},
      {"stageBytes", r.plan.stage_bytes},       {"stageFiles", r.plan.stage.size()},
      {"reuseBytes", r.plan.reuse_bytes},       {"needBytes", r.plan.need_bytes},
      {"deletes", r.plan.deletes.size()},
  };
  for (const auto& [key, n] : counts) {
    out.key(key);
    out.u64_value(n);
  }
  out.end_object();
  return out.take() + "\n";
}

Outcome run_update(const Options& opts) {
  QV_ASSIGN_OR_RETURN(Session s, open_session(opts));
  // The plan is made for the folder as the check finds it: nobody else may
  // change it before the commit. Where no folder is yet there is nothing
  // to hold: the apply makes it, holds it, and plans again if another
  // program installed there meanwhile.
  QV_ASSIGN_OR_RETURN(FolderLock folder, engine(lock_install_folder(opts.dir, folder_wait(opts))));
  QV_ASSIGN_OR_RETURN(CheckResult r, engine(check_channel(*s.store, s.keys, opts.channel,
                                                          opts.launcher_version, opts.dir)));
  UpdateTarget target{r.pointer.channel, r.manifest, r.manifest_bytes, r.pointer.seq};
  ApplyOptions options{opts.launcher_version, opts.workers};
  ApplyHooks hooks;
  hooks.lock_wait = folder_wait(opts);
  QV_TRY(engine(
      apply_update(opts.dir, *s.store, target, r.plan, options, report_progress, g_cancel, hooks)));
  JsonWriter out(JsonStyle::kPretty);
  out.begin_object();
  out.key("buildId");
  out.string_value(r.pointer.build_id);
  out.key("seq");
  out.u64_value(r.pointer.seq);
  out.key("downloadBytes");
  out.u64_value(r.plan.download_bytes);
  out.key("reuseBytes");
  out.u64_value(r.plan.reuse_bytes);
  out.end_object();
  return out.take() + "\n";
}

Outcome run_verify(const Options& opts) {
  QV_ASSIGN_OR_RETURN(
      std::vector<std::string> bad,
      engine(verify_install(opts.dir, report_progress, g_cancel, folder_wait(opts))));
  JsonWriter out(JsonStyle::kPretty);
  out.begin_object();
  out.key("bad");
  out.begin_array();
  for (const std::string& path : bad) out.string_value(path);
  out.end_array();
  out.end_object();
  return out.take() + "\n";
}

// A subcommand: its name, its work, the options it takes and those it needs.
struct Command {
  const char* name;
  Outcome (*run)(const Options&);
  unsigned takes;
  unsigned needs;
  bool stops_on_interrupt;
};

constexpr unsigned kStoreNeeds = kStoreOpt | kDirOpt | kKeysOpt;
constexpr Command kCommands[] = {
    {"check", run_check, kStoreNeeds | kChannelOpt | kLauncherVersionOpt | kWaitOpt, kStoreNeeds,
     false},
    {"update", run_update, kStoreNeeds | kChannelOpt | kLauncherVersionOpt | kWorkersOpt | kWaitOpt,
     kStoreNeeds, true},
    {"verify", run_verify, kDirOpt | kWaitOpt, kDirOpt, true},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// A decimal count: digits only, fitting 64 bits.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// Parses "--name value" pairs into `opts`; an option the command does not
// take, a repeated or value-less one, a bad count or a missing one it needs
// is a usage error.
std::optional<UsageError> parse_options(const Command& cmd, int argc, char** argv, Options* opts) {
  std::string workers;
  std::string wait;
  const struct {
    const char* name;
    unsigned bit;
    std::string* field;
  } fields[] = {
      {"--store", kStoreOpt, &opts->store},
      {"--dir", kDirOpt, &opts->dir},
      {"--keys", kKeysOpt, &opts->keys},
      {"--channel", kChannelOpt, &opts->channel},
      {"--launcher-version", kLauncherVersionOpt, &opts->launcher_version},
      {"--workers", kWorkersOpt, &workers},
      {"--wait", kWaitOpt, &wait},
  };
  unsigned seen = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view name = argv[i];
    const auto* field = std::find_if(std::begin(fields), std::end(fields),
                                     [&](const auto& f) { return name == f.name; });
    if (field == std::end(fields) || !(cmd.takes & field->bit)) {
      return UsageError{"unknown option " + std::string(name)};
    }
    if (seen & field->bit) return UsageError{"option " + std::string(name) + " given twice"};
    seen |= field->bit;
    if (i + 1 >= argc) return UsageError{"option " + std::string(name) + " needs a value"};
    *field->field = argv[++i];
  }
  for (const auto& f : fields) {
    if ((cmd.needs & f.bit) && !(seen & f.bit)) return UsageError{"missing " + std::string(f.name)};
  }
  if (seen & kWorkersOpt) {
    std::optional<uint64_t> n = parse_count(workers);
    if (!n) return UsageError{"--workers needs a count, not " + workers};
    opts->workers = *n;
  }
  if (seen & kWaitOpt) {
    std::optional<uint64_t> n = parse_count(wait);
    if (!n || *n > kMaxWaitSeconds) {
      return UsageError{"--wait needs a number of seconds up to " +
                        std::to_string(kMaxWaitSeconds) + ", not " + wait};
    }
    opts->wait = std::chrono::seconds(*n);
  }
  return std::nullopt;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "quarvelle-driver: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Command* cmd = find_command(name);
  if (!cmd) return usage("unknown command " + std::string(name));
  Options opts;
  if (auto bad = parse_options(*cmd, argc - 2, argv + 2, &opts)) return usage(bad->message);
  if (cmd->stops_on_interrupt) stop_on_interrupt();
  Outcome out = cmd->run(opts);
  if (!out.ok()) {
    // Texts can carry what a store or manifest put in them, a NUL included:
    // print them whole, by length, on one line.
    const std::string line = "error: " + escape_control_characters(out.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kExitError;
  }
  std::fputs(out->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitError;
}

}  // namespace
}  // namespace quarvelle

int main(int argc, char** argv) { return quarvelle::run(argc, argv); }
