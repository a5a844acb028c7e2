// The publisher keys this launcher trusts, compiled in from keys/trusted.json.
// A broken key file is a defect of the launcher build itself, so it ends the
// program at start-up instead of being reported to the player.
//
// Thread: the map is built once and then only read; it may be shared
// read-only by every check.
#ifndef QUARVELLE_KEYS_TRUSTED_KEYS_H_
#define QUARVELLE_KEYS_TRUSTED_KEYS_H_

#include <map>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/keys/ed25519.h"

namespace quarvelle {

// Key id (8 lower-case hex digits) -> decoded key, in byte order of the ids.
using TrustedKeys = std::map<std::string, Ed25519PublicKey>;

// Reads a key file's text. The error is the whole start-up failure message:
// "keys/trusted.json parses: ...", "keys/trusted.json holds valid ed25519
// keys: ..." or "keys/trusted.json: key id X does not match its key: ...".
Expected<TrustedKeys, std::string> parse_trusted_keys(std::string_view text);

// The same rules over the text of the key file `name` that a tool was given
// (quarvelle-driver --keys). The error is one plain line that names the
// file: "{name}: " and the JSON reader's message, "key {id}: " with the
// key's own fault ("public key: not 32 bytes"), or "key id {id} does not
// match its key: {id} != {actual}".
Expected<TrustedKeys, std::string> parse_trusted_keys_file(std::string_view text,
                                                           std::string_view name);

// The compiled-in key file's text.
std::string_view embedded_trusted_keys();

// The key file the build was given (-DBRACKENHUE_TRUSTED_KEYS=FILE) when it
// is not the shipped keys/trusted.json; empty for the shipped one.
std::string_view embedded_trusted_keys_source();

// Reads the compiled-in key file's text: with `source` empty (the shipped
// file) as parse_trusted_keys; else as parse_trusted_keys_file, whose
// error names `source`, so that a launcher built with a broken file of
// the publisher's names that file and not keys/trusted.json.
Expected<TrustedKeys, std::string> parse_built_in_trusted_keys(std::string_view text,
                                                               std::string_view source);

// parse_built_in_trusted_keys over the compiled-in file; on failure writes
// the message to standard error and ends the process with status 1.
TrustedKeys load_trusted_keys();

}  // namespace quarvelle

#endif  // QUARVELLE_KEYS_TRUSTED_KEYS_H_
