// SHA-256 digests written as lower-case hex (OpenSSL underneath).
//
// Thread: Sha256 is a single-owner object; the functions are pure.
#ifndef QUARVELLE_KEYS_DIGEST_H_
#define QUARVELLE_KEYS_DIGEST_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarvelle {

using Digest256 = std::array<uint8_t, 32>;

// 64 lower-case hex characters, high half of each byte first.
std::string hex_digest(const Digest256& digest);

// hex_digest of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// True when `s` is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view s);

// A streaming SHA-256 that can be copied (the assembly carries a prefix's
// state forward).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the digest; the object must not be updated afterwards.
  Digest256 finish();
  std::string finish_hex() { return hex_digest(finish()); }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace quarvelle

#endif  // QUARVELLE_KEYS_DIGEST_H_
