// quarvelle-driver: runs the update engine from a shell, for tests and for
// poking at a store by hand. Not shipped with the launcher.
//
//   quarvelle-driver check --store ADDR --dir DIR --keys FILE
//                          [--channel NAME] [--launcher-version V]
//
// A subcommand prints one JSON object on stdout. An engine error prints
// "error: " and the error's text on stderr and exits 1; a usage error
// prints the usage on stderr and exits 2.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/store.h"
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
    "\n"
    "options:\n"
    "  --store ADDR             store address (http(s)://, file:// or a folder)\n"
    "  --dir DIR                install folder\n"
    "  --keys FILE              trusted keys (keys/trusted.json format)\n"
    "  --channel NAME           channel (default stable)\n"
    "  --launcher-version V     launcher version (default 0.2.1)\n";

struct Options {
  std::string store;
  std::string dir;
  std::string keys;
  std::string channel = "stable";
  std::string launcher_version = kDefaultLauncherVersion;
};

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

// What every engine command needs: the opened store and the trusted keys.
struct Session {
  std::unique_ptr<Store> store;
  TrustedKeys keys;
};

Expected<Session, std::string> open_session(const Options& opts) {
  Result<std::string> key_text = read_file(opts.keys);
  if (!key_text.ok()) return unexpected(opts.keys + ": " + key_text.error().text());
  // A broken key file is reported with the key reader's own message.
  QV_ASSIGN_OR_RETURN(TrustedKeys keys, parse_trusted_keys(*key_text));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Store> store, engine(open_store(opts.store, kUserAgent)));
  return Session{std::move(store), std::move(keys)};
}

Outcome run_check(const Options& opts) {
  QV_ASSIGN_OR_RETURN(Session s, open_session(opts));
  QV_ASSIGN_OR_RETURN(CheckResult r, engine(check_channel(*s.store, s.keys, opts.channel,
                                                          opts.launcher_version, opts.dir)));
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

// A subcommand: its name and its work. Later ones (update, verify) take the
// same options and answer the same way.
struct Command {
  const char* name;
  Outcome (*run)(const Options&);
};

constexpr Command kCommands[] = {
    {"check", run_check},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Parses "--name value" pairs into `opts`; an unknown, repeated or
// value-less option is a usage error.
std::optional<UsageError> parse_options(int argc, char** argv, Options* opts) {
  std::map<std::string_view, std::string*> fields = {
      {"--store", &opts->store},
      {"--dir", &opts->dir},
      {"--keys", &opts->keys},
      {"--channel", &opts->channel},
      {"--launcher-version", &opts->launcher_version},
  };
  std::map<std::string_view, bool> seen;
  for (int i = 0; i < argc; ++i) {
    std::string_view name = argv[i];
    auto field = fields.find(name);
    if (field == fields.end()) return UsageError{"unknown option " + std::string(name)};
    if (seen[name]) return UsageError{"option " + std::string(name) + " given twice"};
    seen[name] = true;
    if (i + 1 >= argc) return UsageError{"option " + std::string(name) + " needs a value"};
    *field->second = argv[++i];
  }
  for (const char* required : {"--store", "--dir", "--keys"}) {
    if (!seen[required]) return UsageError{"missing " + std::string(required)};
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
  if (auto bad = parse_options(argc - 2, argv + 2, &opts)) return usage(bad->message);
  Outcome out = cmd->run(opts);
  if (!out.ok()) {
    std::fprintf(stderr, "error: %s\n", out.error().c_str());
    return kExitError;
  }
  std::fputs(out->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitError;
}

}  // namespace
}  // namespace quarvelle

int main(int argc, char** argv) { return quarvelle::run(argc, argv); }
