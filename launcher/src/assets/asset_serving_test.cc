/*
 * Checks the serving rules at three levels: the URL-to-key mapping alone, whole responses over the
 * compiled-in page table, and the policy builder with made-up hashes. The response tests compare
 * bodies with a direct table lookup and recompute the script hash from the served bytes, so they
 * follow the page's content without fixed digests. File names are fixed, though, so renaming a
 * page file means changing the cases here.
 */
#include "launcher/src/assets/asset_serving.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "launcher/src/assets/page_assets.h"

namespace launcher {
namespace {

// Has no trailing "/", because asset_key_for_url expects whatever follows the origin to be empty
// or to begin with one.
constexpr std::string_view kOrigin = "brackenhue://localhost";
// Written in the form the builder emits, with one space between sources, "; " between directives
// and no ";" at the end, so that output without hashes can be compared with it directly.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src 'none'";

// Each case pins one rule or the order of two. For example, "a%2fb" gives "/a/b" because decoding
// happens after the URL is cut, and "//app.js" keeps both slashes because repeated slashes are not
// merged.
TEST(AssetKeyForUrl, FollowsTheServingRules) {
  struct Case {
    std::string_view url;
    std::optional<std::string> key;
  };
  const Case kCases[] = {
      {"brackenhue://localhost", "/index.html"},
      {"brackenhue://localhost/", "/index.html"},
      {"brackenhue://localhost?x=1", "/index.html"},
      {"brackenhue://localhost/#top", "/index.html"},
      {"brackenhue://localhost/index.html", "/index.html"},
      {"brackenhue://localhost/app.js?v=2#frag", "/app.js"},
      {"brackenhue://localhost/app.js#frag?v=2", "/app.js"},
      {"brackenhue://localhost/style.css/", "/style.css"},  // one trailing "/" stripped
      {"brackenhue://localhost/assets//", "/assets/"},      // only one
      {"brackenhue://localhost/assets/brackenhue%2Dlogo.png", "/assets/brackenhue-logo.png"},
      {"brackenhue://localhost/a%20b.txt", "/a b.txt"},
      {"brackenhue://localhost/a%2fb", "/a/b"},
      {"brackenhue://localhost//app.js", "//app.js"},
      {"brackenhue://localhost/App.js", "/App.js"},
      {"brackenhue://localhost/%zz", std::nullopt},  // not percent-encoding
      {"brackenhue://localhost/%4", std::nullopt},
      {"brackenhue://localhost/a%", std::nullopt},
      {"brackenhue://localhostx/app.js", std::nullopt},  // another host
      {"brackenhue://other/app.js", std::nullopt},
      {"https://example.com/app.js", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const Case& c : kCases) {
    // Compares optionals, so a case with no key passes only when the URL is refused, not when it
    // maps to an empty key.
    EXPECT_EQ(asset_key_for_url(c.url, kOrigin), c.key) << c.url;
  }
}

TEST(ServeAsset, AnswersEachFileWithItsContentType) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case kCases[] = {
      {"/index.html", "text/html"},
      {"/style.css", "text/css"},
      {"/app.js", "text/javascript"},
      {"/assets/brackenhue-logo.png", "image/png"},
      {"/assets/montserrat-latin.woff2", "font/woff2"},
      {"/assets/montserrat-alternates-800-latin.woff2", "font/woff2"},
      {"/assets/jost-600.woff2", "font/woff2"},
      {"/assets/jost-800.woff2", "font/woff2"},
      {"/assets/montserrat-OFL.txt", "text/plain"},
      {"/assets/montserrat-alternates-OFL.txt", "text/plain"},
      {"/assets/Jost-OFL.txt", "text/plain"},
  };
  for (const Case& c : kCases) {
    // The URL is a temporary string that lives until this statement ends. The response owns its
    // strings, so it can be used afterwards.
    AssetResponse r = serve_asset(page_asset_table(), kPolicy, kOrigin,
                                  std::string(kOrigin) + std::string(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, *page_asset_table().get(c.path)) << c.path;
    // Only pages carry the policy header.
    EXPECT_EQ(r.content_security_policy.has_value(), c.path == "/index.html") << c.path;
  }
}

// The cases reach 404 in two ways. "%zz" and the other host yield no key at all; the rest yield a
// key that no entry has. "/assets/" becomes "/assets", which is a folder and not an entry, and
// "/../ui/index.html" stays literal because dot segments are not resolved.
TEST(ServeAsset, UnknownAndMalformedPathsAre404) {
  for (std::string_view url :
       {"brackenhue://localhost/App.js", "brackenhue://localhost/INDEX.HTML",
        "brackenhue://localhost/missing.js", "brackenhue://localhost/assets",
        "brackenhue://localhost/assets/", "brackenhue://localhost/%zz",
        "brackenhue://elsewhere/index.html", "brackenhue://localhost/../ui/index.html"}) {
    AssetResponse r = serve_asset(page_asset_table(), kPolicy, kOrigin, url);
    EXPECT_EQ(r.status, 404) << url;
    // An error answer must leave the optional header unset, not set to an empty policy.
    EXPECT_FALSE(r.content_security_policy) << url;
  }
}

TEST(ServeAsset, BareOriginAndSlashServeTheIndexWithItsPolicy) {
  for (std::string_view url : {"brackenhue://localhost", "brackenhue://localhost/"}) {
    AssetResponse r = serve_asset(page_asset_table(), kPolicy, kOrigin, url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, *page_asset_table().get("/index.html"));
    EXPECT_TRUE(r.content_security_policy);
  }
}

// The policy header of the index: the configured policy with the script's
// hash after the configured script-src sources, recomputed here from the
// script as served.
TEST(ServeAsset, IndexPolicyCarriesTheHashOfTheServedScript) {
  // The query and fragment are cut before the lookup, so this fetches "/app.js" and hashes what a
  // page would really receive.
  AssetResponse script =
      serve_asset(page_asset_table(), kPolicy, kOrigin, "brackenhue://localhost/app.js?cache=1#x");
  ASSERT_EQ(script.status, 200);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.body.data()), script.body.size(), digest);
  // Base64 of 32 digest bytes takes 44 characters plus a terminating zero, which fits in 64.
  unsigned char b64[64] = {};
  // The returned length leaves out the terminating zero, so n is 44 here and can bound the string.
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";

  AssetResponse page = serve_asset(page_asset_table(), kPolicy, kOrigin, "brackenhue://localhost/");
  ASSERT_TRUE(page.content_security_policy);
  // A match of the whole text also proves that style-src gained nothing and that the directives
  // kept their order.
  EXPECT_EQ(*page.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
            "script-src 'self' " +
                hash + "; connect-src 'none'");
}

TEST(ContentSecurityPolicy, AppendsHashesToTheirDirectivesOnly) {
  std::vector<CspHashSource> hashes = {{CspHashKind::kScript, "'sha256-A'"},
                                       {CspHashKind::kStyle, "'sha256-B'"},
                                       {CspHashKind::kScript, "'sha256-C'"}};
  // The input has uneven blanks around ";" to show that they are normalised. script-src takes A
  // and C in list order and passes over B, which goes to style-src, while img-src gets none.
  EXPECT_EQ(
      content_security_policy("script-src 'self' x:;  style-src 'self' ;img-src data:", hashes),
      "script-src 'self' x: 'sha256-A' 'sha256-C'; style-src 'self' 'sha256-B'; img-src data:");
  // A policy without the directives is left as it is.
  EXPECT_EQ(content_security_policy("default-src 'self'", hashes), "default-src 'self'");
  // No hashes: the configured policy, normalised.
  EXPECT_EQ(content_security_policy(kPolicy, {}), kPolicy);
  // A directive name that only starts like script-src is not script-src.
  EXPECT_EQ(content_security_policy("script-src-elem 'self'", hashes), "script-src-elem 'self'");
}

}  // namespace
}  // namespace launcher
