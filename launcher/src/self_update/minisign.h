// The signatures of launcher update packages: the minisign formats, read
// and checked with our own code over OpenSSL (Ed25519, BLAKE2b-512).
//
// The configured key is the Base64 of a public-key file: a free comment
// line, then the Base64 of 42 bytes: the algorithm "Ed" (the second letter
// in either case), an 8-byte key id and the 32-byte Ed25519 public key.
//
// A signature is the Base64 of a signature file, four lines: a free comment;
// the Base64 of 74 bytes: the algorithm ("Ed": over the package bytes
// themselves, "ED": over their BLAKE2b-512 hash), the signer's 8-byte key
// id and the 64-byte signature; "trusted comment: " and a text; the Base64
// of a 64-byte signature over the 64 signature bytes followed by that text.
// A package is accepted only when the key ids match and both signatures
// verify with the key.
//
// Lines end with a line feed (a carriage return before it is dropped); the
// last one may lack it. Both texts are bounded (kMaxMinisignText); every
// Base64 is strict.
//
// Thread: value types and pure functions; a key may verify on several
// threads at once.
#ifndef LAUNCHER_SELFUPDATE_MINISIGN_H_
#define LAUNCHER_SELFUPDATE_MINISIGN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/keys/ed25519.h"

namespace launcher {

// The most Base64 a configured key or a feed's signature may hold.
inline constexpr size_t kMaxMinisignText = 16384;

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id;
  quarvelle::Ed25519PublicKey key;
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the bytes
  MinisignKeyId key_id{};
  std::string signature;         // 64 bytes
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes, over signature + trusted_comment
};

// The key from the configured text. Error: "The launcher update key is not
// valid: {why}".
quarvelle::Expected<MinisignPublicKey, std::string> read_minisign_public_key(
    std::string_view base64_text);

// The signature from a feed's text. Error: "The launcher update's signature
// is not valid: {why}".
quarvelle::Expected<MinisignSignature, std::string> read_minisign_signature(
    std::string_view base64_text);

// Checks `signature` of `message` with `key`: the key ids, the signature
// over the message (or its hash) and the one over the trusted comment.
// Errors: "The launcher update was signed with another key ({id}, not
// {id})", "The launcher update does not match its signature", "The
// launcher update's trusted comment does not match its signature".
quarvelle::Expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature,
                                                       std::string_view message);

// A key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string minisign_key_id_text(const MinisignKeyId& id);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_MINISIGN_H_
