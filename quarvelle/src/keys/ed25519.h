// Ed25519 public keys and signature verification (plain Ed25519: no context,
// no prehash), and the key ids of the trusted-keys file.
//
// A key is decoded once (the point check happens here, because OpenSSL takes
// any 32 bytes on import) and then verifies any number of signatures.
// Verification is cofactorless and needs s below the group order; OpenSSL
// does both.
//
// Thread: an Ed25519PublicKey is immutable after decoding; copies share the
// underlying OpenSSL key, and verify_ed25519 may run on several threads at
// once with the same key.
#ifndef QUARVELLE_KEYS_ED25519_H_
#define QUARVELLE_KEYS_ED25519_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/keys/openssl_ptr.h"

struct evp_pkey_st;

namespace quarvelle {

inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

class Ed25519PublicKey {
 public:
  using Bytes = std::array<uint8_t, kEd25519KeyBytes>;

  Ed25519PublicKey(const Ed25519PublicKey& other);
  Ed25519PublicKey& operator=(const Ed25519PublicKey& other);
  Ed25519PublicKey(Ed25519PublicKey&&) noexcept;
  Ed25519PublicKey& operator=(Ed25519PublicKey&&) noexcept;
  ~Ed25519PublicKey();

  // The RFC 8032 encoding the key was decoded from.
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Ed25519PublicKey& a, const Ed25519PublicKey& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  using PkeyPtr = EvpPkeyPtr;

  Ed25519PublicKey(const Bytes& bytes, PkeyPtr pkey);

  Bytes bytes_{};
  PkeyPtr pkey_;

  friend Expected<Ed25519PublicKey, std::string> decode_ed25519_public_key(std::string_view bytes);
  friend bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message,
                             std::string_view signature);
};

// Decodes an RFC 8032 public key: exactly 32 bytes that encode a point of
// the curve (y below 2^255-19, x recoverable, no negative zero). The error
// is a short message such as "not a point of the curve".
Expected<Ed25519PublicKey, std::string> decode_ed25519_public_key(std::string_view bytes);

// True when `signature` (R || s, 64 bytes) is a valid Ed25519 signature of
// `message` under `key`. Any other length, a non-reduced s or a failing
// equation answers false.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

// The first 8 characters of the lower-case hex SHA-256 of the key's bytes.
std::string key_id(std::string_view key_bytes);

}  // namespace quarvelle

#endif  // QUARVELLE_KEYS_ED25519_H_
