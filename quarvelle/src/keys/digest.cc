/*
 * Hashes bytes with SHA-256 through an OpenSSL context and writes digests as hex. Sha256 owns one
 * context: the constructor starts it, update feeds it and finish closes it. Copies duplicate the
 * running state, while moves hand the context over and leave the source without one, so a
 * moved-from object must be assigned to before it hashes again.
 */
#include "quarvelle/src/keys/digest.h"

#include <openssl/evp.h>

#include "quarvelle/src/keys/openssl_ptr.h"

#include <cstdlib>
#include <new>

namespace quarvelle {
namespace {

using MdCtxPtr = EvpMdCtxPtr;

// OpenSSL fails these calls only on allocation failure or misuse; neither is
// something a caller could handle, so treat them like a failed new.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

MdCtxPtr new_sha256_ctx() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr));
  return ctx;
}

}  // namespace

struct Sha256::Ctx {
  MdCtxPtr md;
};

std::string hex_digest(const Digest256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Sha256::Sha256() : ctx_(std::make_unique<Ctx>(Ctx{new_sha256_ctx()})) {}

// The running state goes into a separate context, so both objects can continue from the same
// prefix independently.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  if (!ctx_->md) throw std::bad_alloc();
  check(EVP_MD_CTX_copy_ex(ctx_->md.get(), other.ctx_->md.get()));
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    // Copying first means that a throw leaves this object's own state untouched.
    Sha256 copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t len) {
  if (len == 0) return;
  check(EVP_DigestUpdate(ctx_->md.get(), data, len));
}

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int len = 0;
  // SHA-256 writes exactly 32 bytes, the size of Digest256.
  check(EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len));
  return out;
}

}  // namespace quarvelle
