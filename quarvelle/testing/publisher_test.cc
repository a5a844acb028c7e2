/*
 * Exercises the test publisher by writing builds into a temporary store folder and reading back
 * what was stored. Builds pass through the fixture's publish helper; the tests then fetch objects
 * by key, decode them and compare sizes, hashes and bytes with the source. Envelopes are taken
 * apart field by field and checked with the engine's own key, base64, signature and pointer
 * readers. Deliberately damaged forms are covered too, so that a test relying on one gets exactly
 * the damage it asked for.
 */
#include "quarvelle/testing/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <set>
#include <string>

#include "quarvelle/src/format/json.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/keys/ed25519.h"
#include "quarvelle/src/keys/trusted_keys.h"
#include "quarvelle/testing/fs_fixture.h"

namespace quarvelle::testing {
namespace {

using ::testing::ElementsAre;

// The fixed seed gives the same bytes on every run, and different seeds keep blocks distinct. Such
// noise does not shrink under zstd, so it exercises the raw storage form.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The raw bytes a stored chunk object stands for (zstd decoded when the
// chunk is stored compressed), or the decoder's error name.
std::string decode_object(const Chunk& c, const std::string& object) {
  // Zstd is used only when it makes the chunk smaller, so equal sizes mean the object holds the
  // raw bytes.
  if (c.stored_size == c.size) return object;
  // The 16 spare bytes let a frame that decodes one byte too long succeed, so its real length can
  // be seen instead of a decoder error.
  std::string raw(c.size + 16, '\0');
  size_t n = ZSTD_decompress(raw.data(), raw.size(), object.data(), object.size());
  if (ZSTD_isError(n)) return ZSTD_getErrorName(n);
  raw.resize(n);
  return raw;
}

std::string envelope_field(const std::string& envelope, std::string_view key) {
  JsonResult<JsonValue> v = parse_json(envelope);
  EXPECT_TRUE(v.ok());
  // A failed EXPECT does not stop the function, so the parse result is tested again before use. A
  // missing field yields an empty string.
  const JsonValue* f = v.ok() ? v->find(key) : nullptr;
  return f ? f->text() : "";
}

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() : pub_(dir_.path()) {}

  PublishedBuild publish(const BuildSpec& spec) {
    Result<PublishedBuild> b = pub_.publish_build(spec);
    // ASSERT macros need a void function, so a failure is recorded here and the caller goes on
    // with an empty build.
    if (!b.ok()) ADD_FAILURE() << b.error().text();
    return b.ok() ? std::move(b).value() : PublishedBuild{};
  }

  // Must stay declared before pub_: members are initialised in declaration order, and the
  // publisher is built from this folder's path.
  TempDir dir_;
  Publisher pub_;
};

TEST_F(PublisherTest, ChunkObjectsDecodeToTheirFiles) {
  std::string text(5000, 'q');  // compresses
  std::string noise = random_bytes(3000, 1);
  BuildSpec spec;
  spec.chunk_size = 1024;
  // At 1024 bytes a chunk, the text gives four full chunks and one of 904, the noise two full and
  // one of 952.
  spec.files = {{"a/text.txt", text, false, {}}, {"bin/noise", noise, true, {}}};
  PublishedBuild b = publish(spec);

  ASSERT_EQ(b.manifest.files.size(), 2u);
  std::set<std::string> extensions;
  for (size_t i = 0; i < 2; ++i) {
    const FileEntry& f = b.manifest.files[i];
    const std::string& bytes = spec.files[i].bytes;
    EXPECT_EQ(f.size, bytes.size());
    EXPECT_EQ(f.sha256, sha256_hex(bytes));
    std::string joined;
    for (const Chunk& c : f.chunks) {
      std::string object = pub_.read_object(chunk_store_key(c)).value();
      EXPECT_EQ(object.size(), c.stored_size);
      std::string raw = decode_object(c, object);
      EXPECT_EQ(sha256_hex(raw), c.id);
      joined += raw;
      extensions.insert(chunk_store_key(c).substr(chunk_store_key(c).size() - 3));
    }
    EXPECT_EQ(joined, bytes);
  }
  // Both key endings must turn up, which proves that this build used the compressed and the raw
  // form.
  EXPECT_EQ(extensions, (std::set<std::string>{"bin", "zst"}));
  EXPECT_LT(b.manifest.files[0].chunks[0].stored_size, 1024u);
  EXPECT_EQ(b.manifest.files[1].chunks[0].stored_size, 1024u);
  EXPECT_TRUE(b.manifest.files[1].exec);
  // launch_path was left empty, so the first file's path is taken.
  EXPECT_EQ(b.manifest.launch.path, "a/text.txt");
}

TEST_F(PublisherTest, SharedChunksAreStoredOnce) {
  std::string block = random_bytes(100, 2);
  BuildSpec spec;
  spec.chunk_size = 100;
  // The explicit cuts of z add up to its 104 bytes and override the chunk size. Its first two
  // chunks cover the same 100 bytes as block, yet share nothing with it, because sharing goes by
  // the id of a whole chunk.
  spec.files = {{"x", block + block + random_bytes(50, 3), false, {}},
                {"y", block, false, {}},
                {"z", block + "tail", false, {40, 60, 4}}};
  PublishedBuild b = publish(spec);
  const auto& files = b.manifest.files;
  EXPECT_EQ(files[0].chunks[0], files[0].chunks[1]);
  EXPECT_EQ(files[1].chunks[0], files[0].chunks[0]);
  ASSERT_EQ(files[2].chunks.size(), 3u);
  EXPECT_EQ(files[2].chunks[0].size, 40u);
  // x: 2 distinct, y: none new, z: 3 new.
  EXPECT_EQ(*b.manifest.totals.find("chunks"), JsonValue::number("5"));
}

TEST_F(PublisherTest, ManifestReadsBack) {
  BuildSpec spec;
  spec.build_id = "b42";
  // The empty file checks that zero bytes give an entry with no chunks, not one chunk of size
  // zero.
  spec.files = {{"Game.app/Contents/MacOS/Game", "exe", true, {}}, {"empty", "", false, {}}};
  spec.launch_path = "Game.app";
  PublishedBuild b = publish(spec);
  EXPECT_EQ(b.manifest_key, "ue5/builds/mac-arm64/b42/manifest.json.gz");
  EXPECT_EQ(pub_.read_object(b.manifest_key).value(), b.manifest_gzip);
  EXPECT_EQ(b.manifest_sha256, sha256_hex(b.manifest_gzip));
  Result<Manifest> m = read_manifest(b.manifest_gzip);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(*m, b.manifest);
  EXPECT_TRUE(b.manifest.files[1].chunks.empty());
}

TEST_F(PublisherTest, ChunkFlawsDecodeOneByteOff) {
  // Each chunk has its own letter because objects are shared by id: with repeated content, a
  // flawed object would also stand in for a sound chunk.
  std::string text = std::string(1024, 'a') + std::string(1024, 'b') + std::string(1024, 'c');
  BuildSpec spec;
  spec.chunk_size = 1024;
  spec.files = {{"f", text, false, {}}};
  spec.chunk_flaws = {{0, 1, +1}, {0, 2, -1}};
  PublishedBuild b = publish(spec);
  const auto& chunks = b.manifest.files[0].chunks;
  for (int i : {1, 2}) {
    const Chunk& c = chunks[i];
    std::string object = pub_.read_object(chunk_store_key(c)).value();
    // The stored length still agrees with the manifest, so only decoding reveals the flaw.
    EXPECT_EQ(object.size(), c.stored_size);
    EXPECT_EQ(decode_object(c, object).size(), i == 1 ? 1025u : 1023u);
  }
  // The chunk without a flaw must still decode exactly.
  EXPECT_EQ(decode_object(chunks[0], pub_.read_object(chunk_store_key(chunks[0])).value()),
            text.substr(0, 1024));
}

TEST_F(PublisherTest, EnvelopesVerifyUnderTheTrustedKey) {
  auto keys = parse_trusted_keys(pub_.trusted_keys_json());
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  // Taking the first entry relies on the size assertion above.
  const Ed25519PublicKey& key = keys->begin()->second;
  EXPECT_EQ(keys->begin()->first, pub_.key_id());

  BuildSpec build;
  build.files = {{"f", "x", false, {}}};
  PublishedBuild b = publish(build);
  PointerSpec spec = pointer([](auto& p) {
    p.channel = "beta";
    p.seq = 12;
    p.notes = "n";
  });
  std::string env = pub_.envelope(b, spec);
  EXPECT_EQ(envelope_field(env, "schema"), "brackenhue.ue5.channel/1");
  EXPECT_EQ(envelope_field(env, "keyId"), pub_.key_id());
  std::string payload = base64_decode(envelope_field(env, "payload")).value();
  std::string sig = base64_decode(envelope_field(env, "sig")).value();
  EXPECT_TRUE(verify_ed25519(key, payload, sig));
  Pointer p = read_pointer(payload).value();
  EXPECT_EQ(p.channel, "beta");
  EXPECT_EQ(p.seq, 12u);
  EXPECT_EQ(p.manifest_key, b.manifest_key);
  EXPECT_EQ(p.manifest_sha256, b.manifest_sha256);
  EXPECT_EQ(p.manifest_bytes, b.manifest_gzip.size());
  EXPECT_EQ(p.notes, "n");

  std::string plus_l = pub_.envelope(b, spec, EnvelopeFlaw::kSignaturePlusOrder);
  std::string bad_sig = base64_decode(envelope_field(plus_l, "sig")).value();
  EXPECT_EQ(bad_sig.size(), 64u);
  // The order is added to the second half of the signature only, so the first 32 bytes stay equal
  // and the length stays 64.
  EXPECT_EQ(bad_sig.substr(0, 32), sig.substr(0, 32));
  EXPECT_FALSE(verify_ed25519(key, payload, bad_sig));

  EXPECT_EQ(
      base64_decode(envelope_field(pub_.envelope(b, spec, EnvelopeFlaw::kShortSignature), "sig"))
          .value()
          .size(),
      63u);
  std::string upper =
      envelope_field(pub_.envelope(b, spec, EnvelopeFlaw::kUpperCaseKeyId), "keyId");
  EXPECT_NE(upper, pub_.key_id());
  // Key ids are matched by exact case, so the upper-case form finds no key.
  EXPECT_TRUE(keys->find(upper) == keys->end());
  EXPECT_FALSE(
      base64_decode(
          envelope_field(pub_.envelope(b, spec, EnvelopeFlaw::kPayloadWithoutPad), "payload"))
          .ok());
}

TEST_F(PublisherTest, CorruptObjectKeepsTheLength) {
  ASSERT_TRUE(pub_.write_object("a/b", "hello").ok());
  ASSERT_TRUE(pub_.corrupt_object("a/b", 1).ok());
  // Offset 1 holds 'e', which becomes 'f'; the other four bytes stay as they were.
  EXPECT_EQ(pub_.read_object("a/b").value(), "hfllo");
}

}  // namespace
}  // namespace quarvelle::testing
