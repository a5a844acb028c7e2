/*
 * Checks SemVer from text to order: which texts parse and into what parts, the exact error for
 * those that do not, and how compare and the operators rank versions. The order tests hand lists
 * of texts to expect_ascending, which turns each into a version through v() and compares every
 * pair. A list thus also checks that swapping the arguments flips the sign and that a version
 * equals a second parse of itself.
 */
#include "quarvelle/src/engine/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvelle {
namespace {

// A text that does not parse fails the test without stopping it: the caller gets an empty SemVer
// and goes on.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  // The streamed part runs only when the check fails, so error() is not called on a parsed
  // version.
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed.ok() ? std::move(parsed).value() : SemVer{};
}

// "0a" and "00a" may start with zeros because they are not all digits, and "001" because it is
// build metadata.
TEST(SemVerTest, ParsesAndWritesBack) {
  const struct {
    std::string text;
    std::string major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"0.0.0", "0", "0", "0", {}, {}},
      {"0.2.1", "0", "2", "1", {}, {}},
      {"1.0.0-alpha", "1", "0", "0", {"alpha"}, {}},
      {"1.0.0-0.3.7", "1", "0", "0", {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", "1", "0", "0", {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", "1", "0", "0", {"x-y-z", "--"}, {}},
      {"1.0.0-0a.00a", "1", "0", "0", {"0a", "00a"}, {}},
      {"1.0.0+001", "1", "0", "0", {}, {"001"}},
      {"1.0.0-beta+exp.sha.5114f85", "1", "0", "0", {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", "1", "0", "0", {}, {"21AF26D3----117B344092BD"}},
      {"123456789012345678901234567890.0.1", "123456789012345678901234567890", "0", "1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SemVer::parse(c.text);
    // ASSERT, not EXPECT: the lines below read through `parsed`, which needs a value.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
    EXPECT_EQ(parsed->patch, c.patch);
    EXPECT_EQ(parsed->pre, c.pre);
    EXPECT_EQ(parsed->build, c.build);
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

// Where a text has several problems, the leftmost counts: "1.0.0 -rc.1" is refused for the blank
// in the patch number. Unprintable and non-ASCII bytes are shown in hex, one byte at a time, so
// "\xc3\xa9" is reported as 0xc3.
TEST(SemVerTest, RejectsWithTheFirstProblem) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty version"},
      {"v0.2.1", "unexpected character 'v' in major number"},
      {"V1.0.0", "unexpected character 'V' in major number"},
      {" 1.0.0", "unexpected character ' ' in major number"},
      {"1.0.0 ", "unexpected character ' ' in patch number"},
      {"1.0.0\n", "unexpected character 0x0a in patch number"},
      {"1.0", "expected three numbers separated by \".\""},
      {"1", "expected three numbers separated by \".\""},
      {"1.0.0.0", "expected three numbers separated by \".\""},
      {"1..0", "minor number is empty"},
      {".1.0", "major number is empty"},
      {"1.0.", "patch number is empty"},
      {"01.0.0", "major number has a leading zero"},
      {"1.00.0", "minor number has a leading zero"},
      {"1.0.01", "patch number has a leading zero"},
      {"-1.0.0", "major number is empty"},
      {"1.0.0-", "empty pre-release identifier"},
      {"1.0.0-a..b", "empty pre-release identifier"},
      {"1.0.0-a.", "empty pre-release identifier"},
      {"1.0.0-01", "pre-release identifier 01 has a leading zero"},
      {"1.0.0-rc.01", "pre-release identifier 01 has a leading zero"},
      {"1.0.0-rc_1", "unexpected character '_' in pre-release"},
      {"1.0.0-r\xc3\xa9", "unexpected character 0xc3 in pre-release"},
      {"1.0.0+", "empty build metadata identifier"},
      {"1.0.0+a..b", "empty build metadata identifier"},
      {"1.0.0+a+b", "unexpected character '+' in build metadata"},
      {"1.0.0+a b", "unexpected character ' ' in build metadata"},
      {"1.0.0-+b", "empty pre-release identifier"},
      {"1.0.0 -rc.1", "unexpected character ' ' in patch number"},
  };
  for (const auto& c : cases) {
    auto parsed = SemVer::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // The whole text is compared, so rewording a message in parse() means changing this table too.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Each list is in strictly ascending order; every pair is checked both ways.
void expect_ascending(const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      // Stricter than the header, which promises only a sign: compare must return exactly -1, 0 or
      // 1 here.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(v(texts[i]), v(texts[j])), expected) << texts[i] << " vs " << texts[j];
    }
  }
}

TEST(SemVerTest, PrecedenceOfSemanticVersioning) {
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
  // By value, not as text: 9 comes before 10, though "10" sorts before "9".
  expect_ascending({"0.0.0", "0.0.1", "0.0.9", "0.0.10", "0.1.0", "0.9.99", "0.10.0", "1.0.0",
                    "2.0.0", "10.0.0"});
  // 10 is a number and so below 10a, which is not. In ASCII, capitals come before small letters
  // and "-" before "b", which puts a-b below ab.
  expect_ascending({"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-10a", "1.0.0-A", "1.0.0-Z", "1.0.0-a",
                    "1.0.0-a-b", "1.0.0-ab"});
  // Length decides only when one list is the start of the other: rc.0.0 is longer than rc.1 but
  // lower, as 0 < 1 settles it first.
  expect_ascending({"1.0.0-rc", "1.0.0-rc.0", "1.0.0-rc.0.0", "1.0.0-rc.1"});
}

// Value goes before length, so 1, 01 and 001 all come before 2. Build metadata never outweighs
// what stands before it: 1.0.0-rc.1+a stays below 1.0.0, and 1.0.1 is above every 1.0.0 build.
TEST(SemVerTest, BuildMetadataOrdersLast) {
  expect_ascending({"1.0.0-rc.1", "1.0.0-rc.1+a", "1.0.0", "1.0.0+0", "1.0.0+1", "1.0.0+01",
                    "1.0.0+001", "1.0.0+2", "1.0.0+10", "1.0.0+010", "1.0.0+1a", "1.0.0+B",
                    "1.0.0+b", "1.0.0+b.0", "1.0.0+b.1", "1.0.0+build.5", "1.0.1"});
}

TEST(SemVerTest, HugeNumbersCompareWithoutOverflow) {
  // The first two are the largest 64-bit unsigned value and the one after it, where a converted
  // number would wrap to 0.
  expect_ascending({"18446744073709551615.0.0", "18446744073709551616.0.0",
                    "99999999999999999999999999999.0.0", "100000000000000000000000000000.0.0",
                    "100000000000000000000000000001.0.0"});
  expect_ascending(
      {"1.0.0-999999999999999999999999999999", "1.0.0-1000000000000000000000000000000", "1.0.0-x"});
  // A leading zero must not count as a digit of the value: 099...9 is as long as 100...0 but
  // lower.
  expect_ascending({"1.0.0+99999999999999999999999999999", "1.0.0+099999999999999999999999999999",
                    "1.0.0+100000000000000000000000000000"});
}

// The launcher passes when it is at or above the minimum. A minimum of 0.2.1+build.5 turns plain
// 0.2.1 away, since build metadata ranks above none.
TEST(SemVerTest, LauncherGateAtZeroTwoOne) {
  const SemVer launcher = v("0.2.1");
  for (const char* min : {"0.2.1-rc.1", "0.2.0", "0.2.1", "0.0.1", "0.2.1-0"}) {
    EXPECT_GE(compare(launcher, v(min)), 0) << min;
    EXPECT_TRUE(launcher >= v(min)) << min;
  }
  for (const char* min : {"0.2.2", "0.2.1+build.5", "0.3.0-alpha", "1.0.0"}) {
    EXPECT_LT(compare(launcher, v(min)), 0) << min;
    EXPECT_TRUE(launcher < v(min)) << min;
  }
  EXPECT_FALSE(SemVer::parse("v0.2.1").ok());
}

// The defaulted == compares the digit strings, so +1 and +01 differ; compare must then not return
// 0 for them, which is what its length step is for.
TEST(SemVerTest, EqualityMatchesTheOrder) {
  EXPECT_EQ(v("1.2.3-rc.1+b.01"), v("1.2.3-rc.1+b.01"));
  EXPECT_EQ(compare(v("1.2.3-rc.1+b.01"), v("1.2.3-rc.1+b.01")), 0);
  EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
}

}  // namespace
}  // namespace quarvelle
