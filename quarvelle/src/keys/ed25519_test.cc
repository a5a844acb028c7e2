/*
 * Checks the Ed25519 key decoder, the signature check and the key ids against RFC 8032 vectors and
 * against key pairs made at run time. Hex constants go through unhex to raw byte strings, and
 * decode_ok turns those into keys. TestSigner supplies signatures over messages the tests choose,
 * which the RFC constants cannot give. The altered-signature cases start from a signature first
 * shown to verify, so a false answer comes from the alteration. One test verifies from several
 * threads through copies of a single key.
 */
#include "quarvelle/src/keys/ed25519.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarvelle/src/keys/digest.h"

namespace quarvelle {
namespace {

// Reads two hex digits at a time, so "d75a" gives the bytes 0xd7 and 0x5a. A trailing odd digit is
// dropped, and std::stoi throws on a pair such as "zz".
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032 section 7.1, tests 1 and 2 (public halves and signatures only).
constexpr char kPk1[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kSig1[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
constexpr char kPk2[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr char kSig2[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00";

// The group order L, little-endian.
constexpr char kOrderLe[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// A key pair made for one test; the private half lives only in memory.
class TestSigner {
 public:
  TestSigner() {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      ADD_FAILURE() << "keygen failed";
      return;
    }
    // The caller owns what EVP_PKEY_keygen returns, so pkey_ must take it or it leaks. After a
    // failed keygen pkey_ stays null.
    pkey_.reset(raw);
  }

  std::string public_bytes() const {
    std::string out(32, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey_.get(), reinterpret_cast<unsigned char*>(out.data()),
                                          &len),
              1);
    out.resize(len);
    return out;
  }

  std::string sign(std::string_view message) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    size_t len = sig.size();
    // The digest argument is null because Ed25519 does its own hashing. Signing must then be the
    // one-shot EVP_DigestSign, since OpenSSL does not take the message in pieces for plain
    // Ed25519.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return sig;
  }

 private:
  EvpPkeyPtr pkey_;
};

Ed25519PublicKey decode_ok(const std::string& bytes) {
  auto key = decode_ed25519_public_key(bytes);
  // Records a failure without returning, because ASSERT_TRUE needs a void function. Callers must
  // pass bytes they expect to decode.
  EXPECT_TRUE(key.ok()) << key.error();
  return std::move(key).value();
}

// Adds L to the s half of a signature (little-endian, 256 bits); s + L
// still fits, since s < L < 2^253.
std::string add_order_to_s(std::string sig) {
  // L times the base point is the identity, so s + L satisfies the same curve equation as s. Only
  // the check that s is below L can turn the result down.
  const std::string order = unhex(kOrderLe);
  unsigned carry = 0;
  // Adds from the lowest byte up: 0x20 + 0xed is 0x10d, so 0x0d is stored and 1 is carried.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<uint8_t>(sig[32 + i]) + static_cast<uint8_t>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_EQ(carry, 0u);
  return sig;
}

TEST(Ed25519Test, PointDecoding) {
  // This is p = 2^255-19, the smallest y out of range. The last byte is 0x7f because bit 255 holds
  // the sign of x and is not part of y.
  std::string y_is_p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // y = 1 has x = 0, which has no negative twin, so the same bytes with the sign bit set must be
  // refused.
  std::string one(32, '\0');
  one[0] = 1;
  std::string one_negative = one;
  one_negative[31] = static_cast<char>(0x80);
  std::string two(32, '\0');
  two[0] = 2;
  // Here x is not zero, so both settings of the sign bit name a real point.
  std::string three(32, '\0');
  three[0] = 3;
  std::string three_negative = three;
  three_negative[31] = static_cast<char>(0x80);

  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"rfc key 1", unhex(kPk1), ""},
      {"rfc key 2", unhex(kPk2), ""},
      {"identity", one, ""},
      {"y = 3 and its negative x", three, ""},
      {"y = 3, negative x", three_negative, ""},
      {"y = 2 is off the curve", two, "invalid Ed25519 public key: not a point of the curve"},
      {"y = p", y_is_p, "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"all ones", std::string(32, '\xff'),
       "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"negative zero x", one_negative,
       "invalid Ed25519 public key: x is zero but its sign bit is set"},
      {"31 bytes", std::string(31, '\x01'), "not 32 bytes"},
      {"33 bytes", unhex(kPk1) + "x", "not 32 bytes"},
      {"empty", "", "not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_ed25519_public_key(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error();
      // An accepted key must hand back its input unchanged, sign bit included, since equality and
      // key ids work on these bytes.
      EXPECT_EQ(std::string(key->bytes().begin(), key->bytes().end()), c.bytes);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error(), c.error);
    }
  }
}

TEST(Ed25519Test, RfcVectorsVerify) {
  const Ed25519PublicKey k1 = decode_ok(unhex(kPk1));
  const Ed25519PublicKey k2 = decode_ok(unhex(kPk2));
  // The first vector signs the empty message, the second the single byte 0x72. The last two checks
  // keep each message with its own signature and swap only the key.
  EXPECT_TRUE(verify_ed25519(k1, "", unhex(kSig1)));
  EXPECT_TRUE(verify_ed25519(k2, "\x72", unhex(kSig2)));
  EXPECT_FALSE(verify_ed25519(k2, "", unhex(kSig1)));
  EXPECT_FALSE(verify_ed25519(k1, "\x72", unhex(kSig2)));
}

TEST(Ed25519Test, VerifyRejectsEveryAlteration) {
  TestSigner signer;
  const Ed25519PublicKey key = decode_ok(signer.public_bytes());
  const std::string message = "{\"schema\":\"brackenhue.ue5.pointer/1\"}";
  const std::string sig = signer.sign(message);
  // Without this, a verifier that refused everything would pass the cases below.
  ASSERT_TRUE(verify_ed25519(key, message, sig));

  std::string flipped_r = sig;
  flipped_r[3] = static_cast<char>(flipped_r[3] ^ 0x01);
  // Bytes 0 to 31 are R, so index 40 is byte 8 of s.
  std::string flipped_s = sig;
  flipped_s[40] = static_cast<char>(flipped_s[40] ^ 0x80);
  // A reduced s is below 2^253, so its top bit starts clear and setting it does change the value.
  std::string top_bit_s = sig;
  top_bit_s[63] = static_cast<char>(top_bit_s[63] | 0x80);

  const struct {
    const char* name;
    std::string message;
    std::string sig;
  } cases[] = {
      {"other message", message + " ", sig},
      {"empty message", "", sig},
      {"flipped R byte", message, flipped_r},
      {"flipped s byte", message, flipped_s},
      {"s plus the group order", message, add_order_to_s(sig)},
      {"s with the top bit set", message, top_bit_s},
      {"63 bytes", message, sig.substr(0, 63)},
      {"65 bytes", message, sig + "x"},
      {"empty signature", message, ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_ed25519(key, c.message, c.sig)) << c.name;
  }

  TestSigner other;
  EXPECT_FALSE(verify_ed25519(decode_ok(other.public_bytes()), message, sig));
}

TEST(Ed25519Test, CopiesShareTheKeyAcrossThreads) {
  TestSigner signer;
  const std::string message = "shared";
  const std::string sig = signer.sign(message);
  const Ed25519PublicKey original = decode_ok(signer.public_bytes());
  Ed25519PublicKey copy = original;
  // Starts as a different key, so the assignment has to replace the OpenSSL handle as well as the
  // bytes. Equality compares bytes only; the threads below exercise the handle.
  Ed25519PublicKey assigned = decode_ok(unhex(kPk1));
  assigned = copy;
  EXPECT_EQ(assigned, original);

  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. Elements of a vector<bool>
  // could share a byte and would race.
  std::vector<int> results(8, 0);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, i] {
      const Ed25519PublicKey& k = i % 2 ? copy : assigned;
      for (int n = 0; n < 20; ++n) results[i] += verify_ed25519(k, message, sig) ? 1 : 0;
    });
  }
  // Joining before the counts are read orders the threads' writes before the reads.
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 20);
}

TEST(Ed25519Test, KeyIdIsTheDigestPrefix) {
  // Literal ids pin the format itself; the random key below is only compared with sha256_hex.
  EXPECT_EQ(key_id(unhex(kPk1)), "21fe31df");
  EXPECT_EQ(key_id(unhex(kPk2)), "39f713d0");
  TestSigner signer;
  const std::string pk = signer.public_bytes();
  EXPECT_EQ(key_id(pk), sha256_hex(pk).substr(0, 8));
}

}  // namespace
}  // namespace quarvelle
