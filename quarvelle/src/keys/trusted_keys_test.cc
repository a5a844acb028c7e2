/*
 * Feeds key files built in memory to the parsers and compares counts, ids and message prefixes.
 * make_public_key gives fresh raw bytes, key_id and base64_encode derive the id and value, and
 * file_with wraps them as JSON, so each broken case can spoil one part of a sound file. The
 * compiled-in file is also loaded, which ties part of the suite to how the build was configured.
 */
#include "quarvelle/src/keys/trusted_keys.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "quarvelle/src/keys/base64.h"
#include "quarvelle/src/keys/openssl_ptr.h"

namespace quarvelle {
namespace {

// A fresh public key; the private half never leaves this function.
std::string make_public_key() {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
  // Takes ownership of the generated key so that it is freed on return; only the 32 public bytes
  // leave.
  EvpPkeyPtr pkey(made);
  std::string raw(32, '\0');
  size_t len = raw.size();
  EXPECT_EQ(
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &len),
      1);
  return raw;
}

// Pastes both strings in without escaping, so a caller must pass text that is already valid inside
// a JSON string. The white-space case passes a backslash and an n, which the JSON reader turns
// into a line feed.
std::string file_with(const std::string& id, const std::string& value) {
  return "{\"keys\": {\"" + id + "\": \"" + value + "\"}}";
}

TEST(TrustedKeysTest, ShippedFileLoads) {
  auto keys = parse_trusted_keys(embedded_trusted_keys());
  // Must stop the test on failure: load_trusted_keys below reads the same text and would end the
  // whole test process instead of failing one case.
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(load_trusted_keys().size(), 1u);
}

TEST(TrustedKeysTest, SoundFiles) {
  const std::string raw = make_public_key();
  const std::string id = key_id(raw);
  const std::string b64 = base64_encode(raw);
  // The array case shows that a record may also be written as a list of its field values, here
  // with the key map as the first element.
  const struct {
    const char* name;
    std::string text;
    size_t count;
  } cases[] = {
      {"empty keys", "{\"keys\": {}}", 0},
      {"one key", file_with(id, b64), 1},
      {"white space around the value", file_with(id, "  \\n" + b64 + "\\r\\n\\t "), 1},
      {"note and unknown members ignored",
       "{\"note\": [1, {\"x\": null}], \"keys\": {\"" + id + "\": \"" + b64 + "\"}, \"extra\": 5}",
       1},
      {"array form", "[{\"" + id + "\": \"" + b64 + "\"}]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = parse_trusted_keys(c.text);
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_EQ(keys->size(), c.count);
    // An empty map has no first element to look at.
    if (c.count) {
      EXPECT_EQ(keys->begin()->first, id);
    }
  }
}

TEST(TrustedKeysTest, BrokenFilesEndStartUpWithTheirMessage) {
  // The upper-case case needs an id with a letter in it.
  std::string raw = make_public_key();
  while (key_id(raw).find_first_of("abcdef") == std::string::npos) raw = make_public_key();
  const std::string id = key_id(raw);
  // 32 bytes encode to 44 characters, the last of them "=". Cutting to 43 therefore removes just
  // the padding.
  const std::string b64 = base64_encode(raw);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Little-endian this is y = 2^255-1, which is not below 2^255-19, so decoding fails. It is filed
  // under its own key_id, which leaves the key as the only fault.
  const std::string not_a_point = std::string(31, '\xff') + '\x7f';
  // Only the start of each message is compared, because the tail may come from the JSON reader or
  // the base64 decoder and is not pinned here.
  const struct {
    const char* name;
    std::string text;
    std::string begins;
  } cases[] = {
      {"no keys member", "{\"note\": \"x\"}", "keys/trusted.json parses: missing field `keys`"},
      {"not JSON", "{", "keys/trusted.json parses: "},
      {"no padding", file_with(id, b64.substr(0, 43)),
       "keys/trusted.json holds valid ed25519 keys: Malformed(\"public key: "},
      {"outside the alphabet", file_with(id, "*" + b64.substr(1)),
       "keys/trusted.json holds valid ed25519 keys: Malformed(\"public key: "},
      {"31 bytes", file_with(id, base64_encode(raw.substr(0, 31))),
       "keys/trusted.json holds valid ed25519 keys: Malformed(\"public key: not 32 bytes\")"},
      {"33 bytes", file_with(id, base64_encode(raw + "x")),
       "keys/trusted.json holds valid ed25519 keys: Malformed(\"public key: not 32 bytes\")"},
      {"not a curve point", file_with(key_id(not_a_point), base64_encode(not_a_point)),
       "keys/trusted.json holds valid ed25519 keys: Malformed(\"public key: "},
      {"upper-case id", file_with(upper, b64),
       "keys/trusted.json: key id " + upper + " does not match its key"},
      {"7-character id", file_with(id.substr(0, 7), b64),
       "keys/trusted.json: key id " + id.substr(0, 7) + " does not match its key"},
      {"9-character id", file_with(id + "0", b64),
       "keys/trusted.json: key id " + id + "0 does not match its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = parse_trusted_keys(c.text);
    ASSERT_FALSE(keys.ok());
    EXPECT_TRUE(keys.error().starts_with(c.begins)) << keys.error();
  }
}

// A launcher built with a key file of the publisher's names that file when
// the file is broken; the shipped file keeps its own name.
TEST(TrustedKeysTest, ABrokenBuiltInFileIsNamedAsTheBuildWasGivenIt) {
  const std::string raw = make_public_key();
  const std::string sound = file_with(key_id(raw), base64_encode(raw));
  // Sound JSON and a sound key under an id that is not the key's own; a random key would match it
  // about once in 2^32 draws.
  const std::string wrong_id = file_with("00000000", base64_encode(raw));
  // The space in the name checks that it appears in the message as given.
  const std::string given = "/keys/publisher keys.json";
  const struct {
    const char* name;
    std::string text;
    std::string source;
    std::string begins;  // empty: it loads
  } cases[] = {
      {"shipped, sound", sound, "", ""},
      {"given, sound", sound, given, ""},
      {"shipped, not JSON", "{", "", "keys/trusted.json parses: "},
      {"given, not JSON", "{", given, given + ": "},
      {"given, wrong id", wrong_id, given, given + ": key id 00000000 does not match its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = parse_built_in_trusted_keys(c.text, c.source);
    if (c.begins.empty()) {
      ASSERT_TRUE(keys.ok()) << keys.error();
      EXPECT_EQ(keys->size(), 1u);
      continue;
    }
    ASSERT_FALSE(keys.ok());
    EXPECT_TRUE(keys.error().starts_with(c.begins)) << keys.error();
    // The shipped name must appear exactly when no source was given; both sides are booleans, so
    // one check covers both directions.
    EXPECT_EQ(keys.error().find("keys/trusted.json") == std::string::npos, !c.source.empty())
        << keys.error();
  }
  // Holds only in a build configured without a key file of its own.
  EXPECT_EQ(embedded_trusted_keys_source(), "") << "this build has the shipped file";
}

}  // namespace
}  // namespace quarvelle
