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
#include <vector>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/store.h"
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

// What every engine command needs: the opened store and the trusted keys.
struct Session {
  std::unique_ptr<Store> store;
  TrustedKeys keys;
};

Result<Session> open_session(const Options& opts) {
  QV_ASSIGN_OR_RETURN(std::string key_text, read_file(opts.keys));
  QV_ASSIGN_OR_RETURN(TrustedKeys keys, parse_trusted_keys(key_text));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Store> store, open_store(opts.store, kUserAgent));
  return Session{std::move(store), std::move(keys)};
}

// A flat JSON object, members in the order written.
class JsonOut {
 public:
  JsonOut& number(const char* key, uint64_t v) { return raw(key, std::to_string(v)); }
  JsonOut& boolean(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
  JsonOut& text(const char* key, const std::string& v) { return raw(key, quoted(v)); }
  JsonOut& null(const char* key) { return raw(key, "null"); }
  std::string done() const { return text_ + "\n}\n"; }

 private:
  JsonOut& raw(const char* key, const std::string& json) {
    text_ += text_.empty() ? "{\n  " : ",\n  ";
    text_ += quoted(key) + ": " + json;
    return *this;
  }
  std::string text_;
};

Result<std::string> run_check(const Options& opts) {
  QV_ASSIGN_OR_RETURN(Session s, open_session(opts));
  QV_ASSIGN_OR_RETURN(CheckResult r, check_channel(*s.store, s.keys, opts.channel,
                                                   opts.launcher_version, opts.dir));
  JsonOut out;
  out.text("buildId", r.pointer.build_id)
      .number("seq", r.pointer.seq)
      .boolean("upToDate", r.up_to_date);
  if (r.installed) {
    out.text("installedBuild", r.installed->build_id);
  } else {
    out.null("installedBuild");
  }
  out.number("downloadBytes", r.plan.download_bytes)
      .number("downloadChunks", r.plan.download.size())
      .number("stageBytes", r.plan.stage_bytes)
      .number("stageFiles", r.plan.stage.size())
      .number("reuseBytes", r.plan.reuse_bytes)
      .number("needBytes", r.plan.need_bytes)
      .number("deletes", r.plan.deletes.size());
  return out.done();
}

// A subcommand: its name and its work, which answers the JSON text to print.
struct Command {
  const char* name;
  Result<std::string> (*run)(const Options&);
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
  Result<std::string> out = cmd->run(opts);
  if (!out.ok()) {
    std::fprintf(stderr, "error: %s\n", out.error().text().c_str());
    return kExitError;
  }
  std::fputs(out->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitError;
}

}  // namespace
}  // namespace quarvelle

int main(int argc, char** argv) { return quarvelle::run(argc, argv); }
