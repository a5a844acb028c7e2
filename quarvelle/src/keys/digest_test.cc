/*
 * Checks the SHA-256 wrapper against known digests, then its streaming, copying and moving against
 * the same constants. The hex writer and the digest-text check are tested without hashing.
 */
#include "quarvelle/src/keys/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelle {
namespace {

constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of the 448-bit test message of FIPS 180-2 (spans two blocks).
constexpr char kTwoBlockMsg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kTwoBlock[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex(kTwoBlockMsg), kTwoBlock);
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DigestTest, StreamingInPiecesMatchesOneShot) {
  const std::string msg = kTwoBlockMsg;
  // The cuts run from 0 to 56, so the first and last rounds feed one empty piece, which must
  // change nothing.
  for (size_t cut = 0; cut <= msg.size(); ++cut) {
    Sha256 sha;
    sha.update(std::string_view(msg).substr(0, cut));
    sha.update(std::string_view(msg).substr(cut));
    EXPECT_EQ(sha.finish_hex(), kTwoBlock) << cut;
  }
}

TEST(DigestTest, CopyCarriesThePrefixAndIsIndependent) {
  Sha256 prefix;
  prefix.update("ab");
  Sha256 copy(prefix);
  Sha256 assigned;
  assigned.update("unrelated data that the assignment must discard");
  assigned = prefix;

  // The prefix moves on first: if a copy shared its state, the later "c" would hash "abcc" instead
  // of "abc". The tail given to assigned completes kTwoBlockMsg after "ab", so its digest matches
  // only if the earlier data is gone.
  prefix.update("c");
  copy.update("c");
  assigned.update("cdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(prefix.finish_hex(), kAbc);
  EXPECT_EQ(copy.finish_hex(), kAbc);
  EXPECT_EQ(assigned.finish_hex(), kTwoBlock);

  Sha256 moved_from;
  moved_from.update("abc");
  Sha256 moved(std::move(moved_from));
  EXPECT_EQ(moved.finish_hex(), kAbc);
}

TEST(DigestTest, HexDigestWritesHighNibbleFirst) {
  Digest256 d{};
  d[0] = 0x0f;
  d[1] = 0xa0;
  d[31] = 0xff;
  const std::string hex = hex_digest(d);
  EXPECT_EQ(hex.substr(0, 4), "0fa0");
  // Offset 60 is where byte 30 starts, so this covers a zero byte and the final ff.
  EXPECT_EQ(hex.substr(60), "00ff");
  EXPECT_EQ(hex.size(), 64u);
}

TEST(DigestTest, IsLowerHexDigest) {
  // The rows built from 63 characters plus one have the right length, so only the character test
  // can refuse them.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kEmpty, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {std::string(63, 'a') + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex_digest(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace quarvelle
