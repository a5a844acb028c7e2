/*
 * Reports in plain text whether a trusted-keys file holds the key that a store's channel pointer
 * names. The report opens the store, reads the keys file, fetches the pointer of one channel or
 * else the other, and looks up the key id from its envelope. It compares ids only and does not
 * verify the signature. Each obstacle on the way returns at once as its own paragraph, so callers
 * have no separate error to handle. The settings it needs are loaded apart, with defaults when no
 * settings folder can be found.
 */
#include "launcher/tools/store_keys.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "launcher/src/main/app_state.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/http_transfer.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/utf8.h"

namespace launcher {
namespace {

// Ends without a line feed, as it closes the warnings that use it.
constexpr std::string_view kHint =
    "Start it with the publisher's trusted-keys file:\n"
    "  BRACKENHUE_TRUSTED_KEYS=/path/to/trusted.json bash scripts/run.sh";

// Ends with a line feed, so the caller's explanation starts on a line of its own.
std::string untrusted_store(const std::string& store) {
  return "WARNING: the launcher trusts no key that could sign the store " + store + ".\n";
}

std::string cannot_check(const std::string& store, const std::string& why) {
  return "Could not check which key signs the store " + store + ": " + why;
}

std::string joined_ids(const quarvelle::TrustedKeys& keys) {
  if (keys.empty()) return "no key";
  std::string out;
  for (const auto& [id, key] : keys) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace

Settings launcher_settings(std::string_view identifier) {
  auto folder = config_dir(identifier);
  if (!folder.ok()) return default_settings();
  return load_settings(settings_path_in(*folder));
}

std::optional<std::string> configured_store(const Settings& settings) {
  // A value that is not UTF-8 counts as unset, which leaves the decision to the settings.
  const char* env = std::getenv("BRACKENHUE_STORE");
  const bool from_env = env != nullptr && quarvelle::is_valid_utf8(env);
  if (!from_env && !settings.store) return std::nullopt;
  // The test above only settles whether a store is configured; store_url picks which one.
  return store_url(settings);
}

quarvelle::Expected<quarvelle::TrustedKeys, std::string> read_keys_file(
    const std::filesystem::path& path) {
  auto text = quarvelle::read_file(path);
  // A read error does not get the file's name from elsewhere, so it is added here. The parser
  // receives the path instead and names the file in its own messages.
  if (!text.ok()) return quarvelle::unexpected(path.string() + ": " + text.error().text());
  return quarvelle::parse_built_in_trusted_keys(*text, path.string());
}

std::string store_keys_report(std::string_view store_address, const Settings& settings,
                              const std::filesystem::path& keys_file,
                              const StoreKeysOptions& options) {
  quarvelle::HttpStoreOptions http;
  http.connect_timeout = options.timeout;
  http.stall_timeout = options.timeout;
  http.attempts = 1;
  // A failure to open is kept for later: its text needs `shown`, and the answers about the keys
  // file come first.
  auto store = quarvelle::open_store(store_address, options.user_agent, http);
  // As the store shows itself (an address without its credentials), whole:
  // the player's own setting, printed safely.
  const std::string shown = quarvelle::escape_control_characters(
      store.ok() ? (*store)->describe() : quarvelle::without_credentials(store_address));
  // Answered before the keys file is read or anything is fetched, since neither could change the
  // outcome.
  if (options.shipped) {
    return untrusted_store(shown) +
           "It is built with the trusted-keys file that ships with the source (" +
           keys_file.string() +
           "), whose key no publisher holds, so every update check will fail.\n" +
           std::string(kHint);
  }
  auto keys = read_keys_file(keys_file);
  if (!keys.ok()) {
    return "WARNING: cannot read the trusted-keys file " + keys_file.string() + ": " + keys.error();
  }
  if (!store.ok()) return cannot_check(shown, store.error().text());

  // The configured channel comes first and the other follows: "beta" gives beta, stable, and any
  // other value gives stable, beta.
  std::vector<std::string> channels{settings.channel == "beta" ? "beta" : "stable"};
  channels.push_back(channels.front() == "beta" ? "stable" : "beta");
  std::optional<std::string> bytes;
  std::string channel;
  for (const std::string& name : channels) {
    auto fetched = (*store)->fetch(quarvelle::channel_pointer_key(name));
    if (fetched.ok()) {
      bytes = std::move(fetched).value();
      channel = name;
      break;
    }
    // Only a missing pointer leads on to the other channel. After any other failure the first
    // channel may well exist, and an answer about the second would mislead.
    if (fetched.error().kind() != quarvelle::ErrorKind::kNotFound) {
      return cannot_check(shown, fetched.error().text());
    }
  }
  if (!bytes) {
    return cannot_check(
        shown, "it has no channel pointer (" + channels[0] + ", " + channels[1] + ") yet.");
  }
  // The envelope as the channel check reads it, before any key is looked up.
  auto envelope = quarvelle::parse_envelope(*bytes);
  if (!envelope.ok()) return cannot_check(shown, "channel pointer: " + envelope.error().message);
  // The id is outside text, so it is escaped for printing. The lookup below uses the id as read,
  // because the escaped form might not match.
  const std::string key_id = quarvelle::shown_value(envelope->key_id);
  if (keys->count(envelope->key_id) != 0) {
    return "The store " + shown + " signs its " + channel + " channel with key " + key_id +
           ", which the launcher trusts.";
  }
  // Names both sides, the id found and the ids in the file, so the reader can see which file would
  // fit.
  return untrusted_store(shown) + "Its " + channel + " channel is signed with key " + key_id +
         ", and " + keys_file.string() + " trusts only " + joined_ids(*keys) +
         ", so every update check will fail.\n" + std::string(kHint);
}

}  // namespace launcher
