// What scripts/run.sh asks before it builds and starts a launcher on a
// configured build store, answered by the launcher's own readers: whether a
// store is configured (the settings file and BRACKENHUE_STORE as the
// launcher reads them), whether a trusted-keys file is one the launcher can
// be built with (its start-up reader), and whether the keys of such a file
// can sign the store's channel (the store client and the envelope reader of
// the channel check).
//
// Thread: functions of the calling thread; they read the process
// environment (HOME, BRACKENHUE_STORE) and may wait on the network.
#ifndef LAUNCHER_TOOLS_STORE_KEYS_H_
#define LAUNCHER_TOOLS_STORE_KEYS_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/main/settings.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/keys/trusted_keys.h"

namespace launcher {

// The settings the launcher of `identifier` starts with: its settings file
// under HOME, or the defaults (load_settings).
Settings launcher_settings(std::string_view identifier);

// The build store the launcher would use instead of its built-in one:
// BRACKENHUE_STORE, else the settings' store (store_url); none when it
// would use the built-in one.
std::optional<std::string> configured_store(const Settings& settings);

// The keys of the trusted-keys file `path` as a launcher built with it
// (-DBRACKENHUE_TRUSTED_KEYS=path) reads them at its start. Error: that
// launcher's start-up message, which names the file ("{path}: key
// 5778f985: public key: ..."), or "{path}: " and why it cannot be read.
quarvelle::Expected<quarvelle::TrustedKeys, std::string> read_keys_file(
    const std::filesystem::path& path);

struct StoreKeysOptions {
  // The keys file is the one that ships with the source, whose key no
  // publisher holds: the store is not asked.
  bool shipped = false;
  // Bound on connecting to an HTTP store and on its silence; one attempt.
  std::chrono::milliseconds timeout{15000};
  // The store client's user agent (the launcher's own).
  std::string user_agent;
};

// One plain paragraph on whether a launcher built with `keys_file` trusts
// the key that signs `store`: it reads the signed envelope of the
// settings' channel ("stable" unless it is "beta"), then the other
// channel's when that one is missing, and compares its key id with the
// file's keys. A store it cannot reach or read, and a keys file it cannot
// read, are said in the paragraph; so is a store whose key is not trusted
// (a WARNING naming both keys).
std::string store_keys_report(std::string_view store, const Settings& settings,
                              const std::filesystem::path& keys_file,
                              const StoreKeysOptions& options);

}  // namespace launcher

#endif  // LAUNCHER_TOOLS_STORE_KEYS_H_
