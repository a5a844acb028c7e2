// brackenhue-check: the launcher's own readers for the scripts that build,
// start and publish it, so that a script never reads what the launcher
// reads a second way. Built beside the launcher (build/launcher/
// brackenhue-check), never shipped.
//
//   brackenhue-check configured
//       exit 0 when the launcher would use a build store other than its
//       built-in one (BRACKENHUE_STORE, or "store" in its settings under
//       HOME), 1 when not.
//   brackenhue-check keys FILE
//       exit 0 when a launcher built with the trusted-keys file FILE
//       starts; else its start-up message on stderr, exit 1.
//   brackenhue-check running
//       exit 0 when a launcher of this user runs now (a launcher started
//       then hands its start over to it and ends at once), 1 when none, 3
//       when it cannot tell (why on stderr).
//   brackenhue-check store --keys FILE [--shipped]
//       one paragraph on stdout: whether a launcher trusting FILE can
//       trust the configured store's signed channel (exit 0 either way).
//   brackenhue-check release --package FILE --version V --url URL
//                    --pub-date DATE --trusted-comment TEXT --feed-name NAME
//                    [--notes-file FILE]
//       before a release is signed: the feed it gets (with a stand-in
//       signature of the real one's length) and the package, as launchers
//       check them.
//   brackenhue-check feed --package FILE --version V --url URL --pub-date DATE
//                    --signature-file FILE --out FEED [--notes-file FILE]
//       writes the feed with the package's signature once it passes the
//       same check and the package, as signed, passes the install's: its
//       signature by the update signer's key this launcher is built with
//       (none without one), and the package itself again.
//
// A refusal prints the launcher's text on stderr and exits 1; a usage
// error prints the usage and exits 2. --notes-file - reads standard input.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "launcher/src/config/shell_config.h"
#include "launcher/src/main/user_agent.h"
#include "launcher/src/shell/single_instance.h"
#include "launcher/tools/release_check.h"
#include "launcher/tools/store_keys.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/keys/base64.h"

namespace launcher {
namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotTell = 3;

constexpr const char* kUsage =
    "usage: brackenhue-check configured\n"
    "       brackenhue-check keys FILE\n"
    "       brackenhue-check running\n"
    "       brackenhue-check store --keys FILE [--shipped]\n"
    "       brackenhue-check release --package FILE --version V --url URL --pub-date DATE\n"
    "                        --trusted-comment TEXT --feed-name NAME [--notes-file FILE]\n"
    "       brackenhue-check feed --package FILE --version V --url URL --pub-date DATE\n"
    "                        --signature-file FILE --out FEED [--notes-file FILE]\n";

struct Args {
  std::map<std::string, std::string> values;
  bool shipped = false;

  const std::string* get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// "--name value" pairs (each name once) and the flag --shipped.
std::optional<Args> parse_args(int first, int argc, char** argv) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--shipped") {
      a.shipped = true;
      continue;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
    if (!a.values.emplace(name.substr(2), argv[++i]).second) return std::nullopt;
  }
  return a;
}

bool has_only(const Args& a, std::initializer_list<const char*> required,
              std::initializer_list<const char*> optional) {
  size_t found = 0;
  for (const char* name : required) {
    if (!a.get(name)) return false;
    ++found;
  }
  for (const char* name : optional) found += a.get(name) ? 1 : 0;
  return found == a.values.size();
}

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return kExitRefused;
}

// The feed of the arguments with `signature`, as launchers read it (`shown`
// names it in the texts).
struct CheckedFeed {
  std::string text;
  OfferedUpdate offer;
};

quarvelle::Expected<CheckedFeed, std::string> checked_feed(const Args& a,
                                                           std::string_view signature,
                                                           std::string_view shown) {
  FeedFields fields{*a.get("version"), *a.get("url"), std::nullopt, *a.get("pub-date")};
  if (const std::string* notes = a.get("notes-file")) {
    auto read = read_notes(*notes);
    if (!read.ok()) return quarvelle::unexpected(std::move(read).error());
    fields.notes = std::move(read).value();
  }
  auto text = feed_text(fields, signature);
  if (!text.ok()) return quarvelle::unexpected(std::move(text).error());
  auto offer = check_feed(*text, shown);
  if (!offer.ok()) return quarvelle::unexpected(std::move(offer).error());
  return CheckedFeed{std::move(text).value(), std::move(offer).value()};
}

int release(const Args& a) {
  auto feed = checked_feed(a, unsigned_signature(*a.get("trusted-comment")), *a.get("feed-name"));
  if (!feed.ok()) return refuse(feed.error());
  ReleaseResult package = check_package(*a.get("package"), feed->offer);
  return package.ok() ? 0 : refuse(package.error());
}

int feed(const Args& a, std::string_view pubkey) {
  auto signature = quarvelle::read_file(*a.get("signature-file"));
  if (!signature.ok()) {
    return refuse("The signature " + *a.get("signature-file") +
                  " cannot be read: " + signature.error().text());
  }
  auto feed = checked_feed(a, quarvelle::base64_encode(*signature), *a.get("out"));
  if (!feed.ok()) return refuse(feed.error());
  // What was signed, checked as launchers will check it.
  ReleaseResult package = check_package(*a.get("package"), feed->offer, pubkey);
  if (!package.ok()) return refuse(package.error());
  ReleaseResult written = write_feed(*a.get("out"), feed->text);
  return written.ok() ? 0 : refuse(written.error());
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  const ShellConfig config = launcher_shell_config();
  if (command == "keys" && argc == 3) {
    auto keys = read_keys_file(argv[2]);
    return keys.ok() ? 0 : refuse(keys.error());
  }
  std::optional<Args> a = parse_args(2, argc, argv);
  if (a && command == "configured" && has_only(*a, {}, {}) && !a->shipped) {
    return configured_store(launcher_settings(config.identifier)) ? 0 : 1;
  }
  if (a && command == "running" && has_only(*a, {}, {}) && !a->shipped) {
    auto running = SingleInstance::running(config.identifier);
    if (!running.ok()) {
      std::fprintf(stderr, "Cannot tell whether a launcher runs: %s\n", running.error().c_str());
      return kExitCannotTell;
    }
    return *running ? 0 : 1;
  }
  if (a && command == "store" && has_only(*a, {"keys"}, {})) {
    const Settings settings = launcher_settings(config.identifier);
    std::optional<std::string> store = configured_store(settings);
    if (!store) {
      std::printf("No build store is configured.\n");
      return 0;
    }
    StoreKeysOptions options;
    options.shipped = a->shipped;
    options.user_agent = user_agent(config.version);
    std::printf("%s\n", store_keys_report(*store, settings, *a->get("keys"), options).c_str());
    return 0;
  }
  if (a && command == "release" && !a->shipped &&
      has_only(*a, {"package", "version", "url", "pub-date", "trusted-comment", "feed-name"},
               {"notes-file"})) {
    return release(*a);
  }
  if (a && command == "feed" && !a->shipped &&
      has_only(*a, {"package", "version", "url", "pub-date", "signature-file", "out"},
               {"notes-file"})) {
    return feed(*a, config.updater.pubkey);
  }
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  int code = launcher::run(argc, argv);
  std::fflush(stdout);
  return code;
}
