/*
 * Checks the feed functions on fixed texts, with no network. Two tables drive the address
 * expansion and the path from read_update_feed to find_package, and a last test covers version
 * order and the JSON answer. Each table row carries its input and the exact or leading text
 * expected, and a failed row does not stop the rows after it.
 */
#include "launcher/src/self_update/update_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// Unwraps the parse without a check, so it is only for texts known to be semantic versions.
quarvelle::SemVer version(std::string_view text) { return quarvelle::SemVer::parse(text).value(); }

TEST(FeedAddress, ReplacesEachVariablePlainAndPercentEncoded) {
  struct Case {
    std::string address;
    std::string current;
    std::string expanded;
  };
  // The rows cover an address without variables, both spellings, a variable used twice, and names
  // that must stay untouched. In 1.0.0-rc.1+build.5 only the "+" changes, to %2B.
  const std::vector<Case> cases = {
      {"https://data.example/launcher/latest.json", "0.2.1",
       "https://data.example/launcher/latest.json"},
      {"https://d.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}", "0.2.1",
       "https://d.example/darwin/aarch64/app/0.2.1"},
      {"https://d.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
       "1.0.0-rc.1+build.5", "https://d.example/darwin-aarch64?v=1.0.0-rc.1%2Bbuild.5"},
      {"https://d.example/{{current_version}}/{{current_version}}", "2.0.0+x",
       "https://d.example/2.0.0%2Bx/2.0.0%2Bx"},
      {"https://d.example/{{unknown}}/{target}", "0.2.1", "https://d.example/{{unknown}}/{target}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_feed_address(c.address, version(c.current)), c.expanded) << c.address;
  }
}

// The feed's own rules; the check's status and address rules are tested
// over a loopback server (launcher_update_test).
TEST(UpdateFeed, ReadsFindsAndOrders) {
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;  // "url signature" of the package, or the error
  };
  // Sizes are in bytes: "1.0.0-" is 6, so 250 more letters make 256, which passes, and 251 make
  // 257, which fails. Error texts show the first 64 bytes of a version: 6 + 58 letters, or "v",
  // the two bytes of U+009B and 61 digits. Columns count from 1: in the row without a version, 27
  // is the closing brace.
  const std::vector<Case> cases = {
      {"top-level package", R"({"version":"1.0.0","url":"u","signature":"s"})", "u s"},
      {"unknown keys ignored",
       R"({"version":"1.0.0","url":"u","signature":"s","extra":{"a":[1]},"pub_date":null})", "u s"},
      {"app key first",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"a","signature":"1"},
           "darwin-aarch64-app":{"url":"b","signature":"2"}},"url":"top","signature":"t"})",
       "b 2"},
      {"key without installer",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"a","signature":"1"}}})", "a 1"},
      {"platforms win over the top level",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"a","signature":"1"}},
           "url":"top","signature":"t"})",
       "the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {"no url", R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.0.0","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {"no version", R"({"url":"u","signature":"s"})",
       "The launcher update feed is not valid: missing field `version` at line 1 column 27"},
      {"not a version", R"({"version":"v1.0","url":"u","signature":"s"})",
       "The launcher update feed is not valid: version `v1.0`: "},
      // The feed is not signed: its version is shown short and printable.
      {"a huge version with controls",
       "{\"version\":\"v\xc2\x9b" + std::string(100000, '1') +
           "\",\"url\":\"u\",\"signature\":\"s\"}",
       "The launcher update feed is not valid: version `v\\u009b" + std::string(61, '1') +
           "...`: "},
      // What no install would take is no offer.
      {"the longest version an install takes",
       R"({"version":"1.0.0-)" + std::string(250, 'a') + R"(","url":"u","signature":"s"})", "u s"},
      {"a version longer than any install takes",
       R"({"version":"1.0.0-)" + std::string(251, 'a') + R"(","url":"u","signature":"s"})",
       "The launcher update feed is not valid: version `1.0.0-" + std::string(58, 'a') +
           "...`: longer than 256 bytes"},
      {"notes of the wrong type", R"({"version":"1.0.0","notes":5,"url":"u","signature":"s"})",
       "The launcher update feed is not valid: invalid type: integer `5`, expected a string at "
       "line 1 column 28"},
      {"not JSON", "<html>", "The launcher update feed is not valid: "},
  };
  for (const Case& c : cases) {
    // Either step may supply the error: a missing url or signature already fails here, while a
    // platform that is not listed fails only in find_package.
    auto feed = read_update_feed(c.body);
    std::string outcome;
    if (!feed.ok()) {
      outcome = feed.error();
    } else {
      auto package = find_package(*feed);
      outcome = package.ok() ? package->url + " " + package->signature : package.error();
    }
    // An expected text that ends in a space is only a prefix: the rest is the wording of the JSON
    // reader or the version parser, which these rows leave open. No expected text may be empty,
    // since back() needs a character.
    if (c.outcome.back() == ' ') {
      // substr clips at the end, so an outcome shorter than the prefix fails the comparison and
      // does not throw.
      EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.name;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
}

TEST(UpdateFeed, OnlyAStrictlyGreaterVersionIsAnUpdate) {
  const quarvelle::SemVer current = version("0.2.1");
  EXPECT_TRUE(is_update(version("0.2.2"), current));
  EXPECT_TRUE(is_update(version("0.2.1+1"), current));  // build metadata is the last key
  EXPECT_FALSE(is_update(version("0.2.1"), current));
  // A pre-release ranks below its release, so going from 0.2.1 to 0.2.1-rc.1 would be a downgrade.
  EXPECT_FALSE(is_update(version("0.2.1-rc.1"), current));
  EXPECT_FALSE(is_update(version("0.1.9"), current));
  // Without notes the key stays, with null as its value.
  EXPECT_EQ(launcher_update_json(version("0.3.0"), std::nullopt),
            R"({"version":"0.3.0","notes":null})");
  // The notes hold real quotes and a real line feed; in the raw string the backslashes are
  // literal, so both must come out escaped.
  EXPECT_EQ(launcher_update_json(version("0.3.0"), "a \"b\"\n"),
            R"({"version":"0.3.0","notes":"a \"b\"\n"})");
}

}  // namespace
}  // namespace launcher
