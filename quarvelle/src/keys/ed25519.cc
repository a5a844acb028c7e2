/*
 * Decodes Ed25519 public keys, verifies signatures and derives short key ids.
 * decode_ed25519_public_key checks the length, has point_problem test the encoding arithmetically,
 * and only then builds the OpenSSL key; the result keeps the raw bytes beside that key.
 * verify_ed25519 works from the OpenSSL key, so a key object without one verifies nothing. A bad
 * key comes back as an error text and a bad signature as false, while the BIGNUM helpers throw
 * std::bad_alloc.
 */
#include "quarvelle/src/keys/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <new>

#include "quarvelle/src/keys/digest.h"

namespace quarvelle {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

using MdCtxPtr = EvpMdCtxPtr;

// BIGNUM calls fail only when memory runs out.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

BnPtr new_bn() {
  BnPtr bn(BN_new());
  if (!bn) throw std::bad_alloc();
  return bn;
}

BnPtr bn_from_word(BN_ULONG w) {
  BnPtr bn = new_bn();
  check(BN_set_word(bn.get(), w));
  return bn;
}

// Decompression as RFC 8032 5.1.3 describes it, without computing x itself:
// only whether it exists. Returns an empty text for a valid encoding.
std::string point_problem(const uint8_t* enc) {
  uint8_t le[kEd25519KeyBytes];
  std::copy(enc, enc + kEd25519KeyBytes, le);
  // The top bit of the last byte is the sign of x; it is cleared so that the other 255 bits read
  // as y, little-endian.
  const bool x_sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;

  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  BN_CTX* c = ctx.get();

  // p = 2^255 - 19
  BnPtr p = new_bn();
  check(BN_set_bit(p.get(), 255));
  check(BN_sub_word(p.get(), 19));

  BnPtr y(BN_lebin2bn(le, sizeof le, nullptr));
  if (!y) throw std::bad_alloc();
  // The 19 values from p up to 2^255-1 would repeat the y coordinates 0 to 18; refusing them
  // leaves each y a single encoding.
  if (BN_cmp(y.get(), p.get()) >= 0) return "y coordinate is not below 2^255-19";

  // d = -121665 / 121666
  BnPtr d = new_bn();
  {
    BnPtr num = bn_from_word(121665);
    BnPtr den = bn_from_word(121666);
    BnPtr inv(BN_mod_inverse(nullptr, den.get(), p.get(), c));
    if (!inv) throw std::bad_alloc();
    check(BN_mod_mul(d.get(), num.get(), inv.get(), p.get(), c));
    // Subtracting from p negates the quotient modulo p, which gives d its minus sign.
    check(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), c));
  }

  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero because d
  // is not a square.
  BnPtr one = bn_from_word(1);
  BnPtr y2 = new_bn();
  check(BN_mod_sqr(y2.get(), y.get(), p.get(), c));
  BnPtr u = new_bn();
  check(BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c));
  BnPtr v = new_bn();
  check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c));
  check(BN_mod_add(v.get(), v.get(), one.get(), p.get(), c));
  BnPtr v_inv(BN_mod_inverse(nullptr, v.get(), p.get(), c));
  if (!v_inv) throw std::bad_alloc();
  BnPtr x2 = new_bn();
  check(BN_mod_mul(x2.get(), u.get(), v_inv.get(), p.get(), c));

  // This happens only when y^2 is 1, that is for y = 1 and y = p-1. It is settled before the root
  // test, where zero would give 0 instead of 1 and be refused.
  if (BN_is_zero(x2.get())) {
    // x = 0 has no negative form.
    return x_sign ? "x is zero but its sign bit is set" : "";
  }
  // Euler's criterion: x^2 has a root exactly when x2^((p-1)/2) = 1.
  BnPtr e = new_bn();
  // p-1 is even, so the shift halves it exactly, to 2^254-10. A value without a root yields p-1
  // instead of 1.
  check(BN_sub(e.get(), p.get(), one.get()));
  check(BN_rshift1(e.get(), e.get()));
  BnPtr legendre = new_bn();
  check(BN_mod_exp(legendre.get(), x2.get(), e.get(), p.get(), c));
  if (!BN_is_one(legendre.get())) return "not a point of the curve";
  return "";
}

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(const Bytes& bytes, PkeyPtr pkey)
    : bytes_(bytes), pkey_(std::move(pkey)) {}

Ed25519PublicKey::Ed25519PublicKey(const Ed25519PublicKey& other) : bytes_(other.bytes_) {
  if (other.pkey_) {
    // Copies share one EVP_PKEY. The count goes up before pkey_ takes the pointer, so a throw here
    // leaves pkey_ empty instead of owning an uncounted reference.
    check(EVP_PKEY_up_ref(other.pkey_.get()));
    pkey_.reset(other.pkey_.get());
  }
}

Ed25519PublicKey& Ed25519PublicKey::operator=(const Ed25519PublicKey& other) {
  if (this != &other) {
    Ed25519PublicKey copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Ed25519PublicKey::Ed25519PublicKey(Ed25519PublicKey&&) noexcept = default;
Ed25519PublicKey& Ed25519PublicKey::operator=(Ed25519PublicKey&&) noexcept = default;
Ed25519PublicKey::~Ed25519PublicKey() = default;

Expected<Ed25519PublicKey, std::string> decode_ed25519_public_key(std::string_view bytes) {
  // point_problem reads 32 bytes unconditionally, so the length must be settled first.
  if (bytes.size() != kEd25519KeyBytes) return unexpected(std::string("not 32 bytes"));
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string problem = point_problem(raw);
  if (!problem.empty()) return unexpected("invalid Ed25519 public key: " + problem);

  Ed25519PublicKey::PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, kEd25519KeyBytes));
  if (!pkey) return unexpected(std::string("invalid Ed25519 public key: rejected by OpenSSL"));
  Ed25519PublicKey::Bytes b;
  std::copy(raw, raw + kEd25519KeyBytes, b.begin());
  return Ed25519PublicKey(b, std::move(pkey));
}

bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  if (signature.size() != kEd25519SignatureBytes || !key.pkey_) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Ed25519 hashes internally: no digest is named here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey_.get()) != 1) {
    return false;
  }
  // An empty view may carry a null pointer; OpenSSL wants a buffer.
  static const unsigned char kEmpty[1] = {0};
  const auto* msg =
      message.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // OpenSSL offers no streaming update for Ed25519, hence the one-shot call. The comparison with 1
  // matters: a mismatch gives 0, but other failures may be negative, which would convert to true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), msg, message.size()) == 1;
}

// Eight hex digits are the first four digest bytes, so distinct keys can share an id.
std::string key_id(std::string_view key_bytes) { return sha256_hex(key_bytes).substr(0, 8); }

}  // namespace quarvelle
