/*
 * Checks the compiled-in page table against the ui/ folder on disk, then the lookup, hash and
 * decoding rules of the table type. Real streams come from page_asset_table(), and the damaged
 * ones are cut from or added to its style sheet stream, so no Brotli encoder is needed. Files are
 * read at run time from LAUNCHER_UI_DIR, so that folder must be present when the tests run.
 */
#include "launcher/src/assets/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/src/assets/page_assets.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, since the result is compared byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the quoted source form used in a policy: the text 'sha256-, then the Base64 digest, then
// a closing quote.
std::string csp_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The compiled-in table must be exactly the current ui/ folder: every file,
// byte for byte, and nothing else. A stale table (ui/ edited without the
// table being produced again) fails here.
TEST(PageAssetTable, HoldsEveryFileOfTheUiFolderByteForByte) {
  // A map, because its byte order of keys is the order the table must keep; the directory iterator
  // promises no order.
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(LAUNCHER_UI_DIR)) {
    // Files whose name starts with a dot are left out, so an editor's or system's hidden file does
    // not fail the test.
    if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
    // generic_string gives "/" separators on every platform, matching the form of the table's
    // keys.
    on_disk["/" + fs::relative(e.path(), LAUNCHER_UI_DIR).generic_string()] = read_file(e.path());
  }
  const EmbeddedAssetTable& table = page_asset_table();
  std::vector<std::string> walked;
  for (const AssetEntry& e : table.walk()) walked.emplace_back(e.path);
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : on_disk) expected.push_back(key);
  // One comparison catches missing files, extra entries and wrong order, the last of which would
  // break the binary search in get().
  EXPECT_EQ(walked, expected);
  for (const auto& [key, bytes] : on_disk) {
    std::optional<std::string> got = table.get(key);
    ASSERT_TRUE(got) << key;
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not two whole files.
    EXPECT_TRUE(*got == bytes) << key;
  }
}

TEST(PageAssetTable, HasThePageFilesTheShellServes) {
  const char* const kPaths[] = {
      "/index.html",
      "/style.css",
      "/app.js",
      "/assets/brackenhue-logo.png",
      "/assets/montserrat-latin.woff2",
      "/assets/montserrat-alternates-800-latin.woff2",
      "/assets/jost-600.woff2",
      "/assets/jost-800.woff2",
      "/assets/montserrat-OFL.txt",
      "/assets/montserrat-alternates-OFL.txt",
      "/assets/Jost-OFL.txt",
  };
  // The count makes the list exact: a new page file must be added here as well.
  EXPECT_EQ(page_asset_table().walk().size(), std::size(kPaths));
  for (const char* p : kPaths) EXPECT_TRUE(page_asset_table().get(p)) << p;
}

TEST(PageAssetTable, LogoIsA1593By400RgbaPng) {
  std::optional<std::string> png = page_asset_table().get("/assets/brackenhue-logo.png");
  ASSERT_TRUE(png);
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk: 4 length, 4 type, 13 data and 4
  // checksum. Every offset read below lies inside them.
  ASSERT_GE(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    // Goes through uint8_t first, since a plain char may be signed and a byte such as 0x90 would
    // extend its sign into the upper bits.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>((*png)[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // The width is stored big-endian as 00 00 06 39, which is 6 * 256 + 57 = 1593.
  EXPECT_EQ(be32(16), 1593u);
  EXPECT_EQ(be32(20), 400u);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 6);  // colour type: RGBA
  EXPECT_EQ((*png)[28], 0);  // not interlaced
}

TEST(PageScriptHash, IsTheSha256OfTheUnpackedScript) {
  std::optional<std::string> script = page_asset_table().get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(kPageScriptHash, csp_sha256(*script));
  // 8 characters of prefix, 44 of Base64 and the closing quote make 53.
  EXPECT_EQ(kPageScriptHash.size(), 53u);
}

// The script hash is a global one, so even a path with no entry gets it.
TEST(PageAssetTable, HashesAreTheScriptHashForEveryPath) {
  for (const char* path : {"/index.html", "/style.css", "/nothing"}) {
    std::vector<CspHashSource> h = page_asset_table().csp_hashes(path);
    ASSERT_EQ(h.size(), 1u) << path;
    EXPECT_EQ(h[0].kind, CspHashKind::kScript);
    EXPECT_EQ(h[0].source, kPageScriptHash);
  }
}

// The table itself applies no URL rules: stripping a trailing "/" and mapping "/" to the index
// belong to asset_key_for_url, so both miss here.
TEST(PageAssetTable, LookupIsExact) {
  const EmbeddedAssetTable& t = page_asset_table();
  for (const char* p : {"/App.js", "/INDEX.HTML", "app.js", "/app.js/", "/app.js ", "//app.js",
                        "/assets", "/assets/", "", "/"}) {
    EXPECT_FALSE(t.get(p)) << p;
  }
}

// A table over streams of our own making, with one damaged entry each.
class DamagedStreams : public ::testing::Test {
 protected:
  // Order matters: entries_ holds views into the string members, so these are filled first and
  // must not change afterwards. The paths run from a to f to keep the sorted order that the table
  // requires.
  void SetUp() override {
    for (const AssetEntry& e : page_asset_table().walk()) {
      if (e.path == "/style.css") good_ = std::string(e.stored);
    }
    ASSERT_FALSE(good_.empty());
    truncated_ = good_.substr(0, good_.size() / 2);
    cut_last_ = good_.substr(0, good_.size() - 1);
    // A complete stream followed by one extra byte, so decoding succeeds and only the leftover
    // input gives it away.
    trailing_ = good_ + "x";
    garbage_ = "this is not brotli at all";
    entries_ = {{"/a-good.css", good_},         {"/b-truncated.css", truncated_},
                {"/c-cut-last.css", cut_last_}, {"/d-trailing.css", trailing_},
                {"/e-garbage.css", garbage_},   {"/f-empty.css", ""}};
  }
  std::string good_, truncated_, cut_last_, trailing_, garbage_;
  std::vector<AssetEntry> entries_;
};

TEST_F(DamagedStreams, CountAsMissing) {
  EmbeddedAssetTable t(entries_, {}, {});
  std::optional<std::string> good = t.get("/a-good.css");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, *page_asset_table().get("/style.css"));
  for (const char* p : {"/b-truncated.css", "/c-cut-last.css", "/d-trailing.css", "/e-garbage.css",
                        "/f-empty.css"}) {
    EXPECT_FALSE(t.get(p)) << p;
  }
}

TEST_F(DamagedStreams, SizeCapRefusesAnOversizedEntry) {
  std::optional<std::string> style = page_asset_table().get("/style.css");
  ASSERT_TRUE(style);
  // The cap is inclusive: a file of exactly max_size bytes passes, and one byte less of room
  // refuses it.
  EXPECT_TRUE(brotli_decode(good_, style->size()));
  EXPECT_FALSE(brotli_decode(good_, style->size() - 1));
}

TEST(EmbeddedAssetTable, PerPageHashesFollowTheGlobalOnes) {
  // These arrays are static because the constexpr kPages points at kPage, which needs a constant
  // address.
  static constexpr CspHashSource kGlobal[] = {{CspHashKind::kScript, "'sha256-g'"}};
  static constexpr CspHashSource kPage[] = {{CspHashKind::kStyle, "'sha256-s'"},
                                            {CspHashKind::kScript, "'sha256-p'"}};
  static constexpr PageCspHashes kPages[] = {{"/a.html", kPage}, {"/b.html", {}}};
  EmbeddedAssetTable t({}, kGlobal, kPages);
  std::vector<CspHashSource> a = t.csp_hashes("/a.html");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].source, "'sha256-g'");
  EXPECT_EQ(a[1].source, "'sha256-s'");
  EXPECT_EQ(a[2].source, "'sha256-p'");
  // A page listed with no hashes of its own and a path that differs only in case both get just the
  // global one.
  EXPECT_EQ(t.csp_hashes("/b.html").size(), 1u);
  EXPECT_EQ(t.csp_hashes("/A.html").size(), 1u);
}

}  // namespace
}  // namespace launcher
