/*
 * Pins the Base64 coder to known texts, round trips and exact error messages. The tests call
 * base64_encode and base64_decode directly and share no state. The rejection table also fixes the
 * order of the decoder's checks, since one text can break several rules and a single message is
 * expected.
 */
#include "quarvelle/src/keys/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelle {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  // The explicit lengths keep the NUL bytes from ending the string early. The bytes fb ff fe split
  // into the six-bit values 62, 63, 63, 62, hence "+//+".
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 is one more than a multiple of 3, so the lengths 0, 37, 74 and on leave 0, 1 and 2 spare
  // bytes in turn and reach each padding form.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string part = bytes.substr(0, len);
    auto decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Base64Test, RejectsEveryNonCanonicalForm) {
  // A 32-byte key is 44 characters, one "=" at the end.
  const std::string key(43, 'A');
  // Symbols are checked before the length: "Zm9v" plus a line break has five characters yet
  // reports symbol 10. In "Zh==" the h is 33, whose low four bits are 0001 and belong to no byte;
  // "Zg==" ends in 32 and passes.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"missing padding", key, "Invalid input length"},
      {"one character", "Z", "Invalid input length"},
      {"padding missing on short group", "Zg", "Invalid input length"},
      {"only one = of two", "Zg=", "Invalid input length"},
      {"too much padding", "Zg===", "Invalid padding"},
      {"all padding", "====", "Invalid padding"},
      {"padding in the middle", "Zg==Zg==", "Invalid padding"},
      {"lone = inside a group", "Z=9v", "Invalid padding"},
      {"space", "Zm9 v", "Invalid symbol 32, offset 3."},
      {"line break", "Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"trailing line break", "Zm9v\n", "Invalid symbol 10, offset 4."},
      {"url-safe minus", "-_-_", "Invalid symbol 45, offset 0."},
      {"url-safe underscore", "ab_d", "Invalid symbol 95, offset 2."},
      {"high byte", "Zm9\xc3", "Invalid symbol 195, offset 3."},
      {"nul byte", std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"trailing bits after one byte", "Zh==", "Invalid last symbol 104, offset 1."},
      {"trailing bits after two bytes", "Zm9=", "Invalid last symbol 57, offset 2."},
      {"trailing bits in a key", key.substr(0, 42) + "B=", "Invalid last symbol 66, offset 42."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.message);
  }
}

TEST(Base64Test, KeySizedTextDecodesTo32Bytes) {
  // 43 characters carry 258 bits: 32 bytes and two spare bits, which A leaves zero.
  auto decoded = base64_decode(std::string(43, 'A') + "=");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 32u);
}

}  // namespace
}  // namespace quarvelle
