/*
 * Tests the version parser and the ordering built on it: accepted texts must come back unchanged
 * from to_string, malformed ones must be refused, and a sorted list must compare in order.
 */
#include "launcher/src/config/semver.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(SemVer, ParsesValidVersions) {
  auto v = parse_semver("0.2.1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->to_string(), "0.2.1");
  // The leading zero in "05" is allowed and kept because it stands in build metadata; the same
  // form in a pre-release is refused below.
  auto w = parse_semver("1.0.0-beta.2+build.05");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->to_string(), "1.0.0-beta.2+build.05");
}

TEST(SemVer, RefusesMalformedText) {
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        " 1.2.3", "1.2.3 ", "1.2.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
  const char* const kAscending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                    "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                    "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",
                                    "1.0.0+b",     "1.0.1",         "1.2.0",
                                    "2.0.0"};
  // Checks neighbours in both directions, so a comparison that ignores the order of its arguments
  // fails.
  for (size_t i = 0; i + 1 < std::size(kAscending); ++i) {
    SemVer a = *parse_semver(kAscending[i]);
    SemVer b = *parse_semver(kAscending[i + 1]);
    EXPECT_LT(compare_semver(a, b), 0) << kAscending[i] << " < " << kAscending[i + 1];
    EXPECT_GT(compare_semver(b, a), 0);
    EXPECT_EQ(compare_semver(a, a), 0);
  }
}

}  // namespace
}  // namespace launcher
