/*
 * Takes small feeds and packages through the release checks: a feed is built, read back as an
 * offer, and the offer is tried on a package file. The cases start from one common set of fields
 * and change a single one, so a refusal can be traced to that change. Keys, packages and
 * signatures come from the update kit, and files live in temporary folders. Errors are compared as
 * text, whole or by their beginning, because text is all that callers receive.
 */
#include "launcher/tools/release_check.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/src/self_update/minisign.h"
#include "launcher/src/self_update/testing/update_kit.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;

// Returns a fresh copy on each call, so a test may change its own. The notes hold a line feed,
// quotes and a tab, which JSON must escape, and characters beyond ASCII, which must survive the
// round trip.
FeedFields fields() {
  return FeedFields{"0.3.0", "https://data.example.com/launcher/brackenhue-launcher-0.3.0.tar.gz",
                    std::string("Faster start\n\"New\" icons\tfor Jöst\u2028"),
                    "2026-01-02T03:04:05Z"};
}

// What is written is what a launcher reads, field for field, whatever the
// notes hold.
TEST(ReleaseCheckTest, TheFeedReadsBackAsWritten) {
  auto feed = feed_text(fields(), unsigned_signature("brackenhue-launcher 0.3.0 pkg.tar.gz"));
  ASSERT_TRUE(feed.ok()) << feed.error();
  EXPECT_EQ(feed->back(), '\n');
  auto offer = check_feed(*feed, "latest.json");
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->version.to_string(), "0.3.0");
  EXPECT_EQ(offer->notes, fields().notes);
  EXPECT_EQ(offer->package.url, fields().url);

  // Absent notes must come back as absent, not as an empty text.
  FeedFields none = fields();
  none.notes.reset();
  auto without = check_feed(feed_text(none, unsigned_signature("c")).value(), "latest.json");
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ(without->notes, std::nullopt);
}

// The feed is checked before the package is signed with a stand-in of the
// signature minisign then writes: of its form and exactly its length, so
// that the size cap judges the feed that is published.
TEST(ReleaseCheckTest, TheStandInSignatureIsAsLongAsMinisignsOwn) {
  testing::MinisignKey key;
  TempDir dir;
  const auto package = dir.path() / "brackenhue-launcher-0.3.0.tar.gz";
  put_file(package, "package bytes");
  const std::string comment = "brackenhue-launcher 0.3.0 brackenhue-launcher-0.3.0.tar.gz";
  // minisign writes its signature beside the package as "{package}.minisig". The comment passed
  // here must be the one given to unsigned_signature, or the lengths would differ for that reason
  // alone.
  testing::run_tool({MINISIGN_PATH, "-S", "-s", key.secret_key_file().string(), "-m",
                     package.string(), "-t", comment});
  const std::string real =
      quarvelle::base64_encode(quarvelle::testing::file_text(package.string() + ".minisig"));
  const std::string stand_in = unsigned_signature(comment);
  EXPECT_EQ(stand_in.size(), real.size());
  // Equal length is not enough: the signature reader must also accept the form and find the
  // comment in it.
  auto read = read_minisign_signature(stand_in);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->trusted_comment, comment);
}

TEST(ReleaseCheckTest, RefusesWhatCannotBePublishedAsGiven) {
  struct Case {
    const char* name;
    FeedFields fields;
    std::string error;
  };
  FeedFields bad_version = fields();
  // The byte 0xff occurs nowhere in UTF-8.
  bad_version.version = "0.3.0\xff";
  FeedFields bad_notes = fields();
  // 0xe9 opens a three-byte sequence in UTF-8, and here the text ends before the other two.
  bad_notes.notes = std::string("caf\xe9");
  FeedFields long_notes = fields();
  // The notes alone are exactly at the limit, which check_feed would still allow; the JSON around
  // them takes the feed over it.
  long_notes.notes = std::string(kMaxFeedBytes, 'n');
  FeedFields newline = fields();
  // Valid UTF-8, so feed_text writes it, and the refusal has to come from reading the feed back.
  newline.version = "0.3.0\n";
  FeedFields spaced = fields();
  spaced.url = "https://data.example.com/launcher/a b.tar.gz";
  const Case cases[] = {
      {"a version that is not UTF-8", bad_version, "The feed's version is not UTF-8 text"},
      {"notes that are not UTF-8", bad_notes, "The release notes are not UTF-8 text"},
      {"notes that make the feed too large", long_notes,
       "The launcher update feed at latest.json is larger than 1 MiB"},
      {"a version with a line feed", newline, "The launcher update feed is not valid: version "},
      {"an address with a space", spaced,
       "The launcher update package address https://data.example.com/launcher/a b.tar.gz is not "
       "a web address"},
  };
  for (const Case& c : cases) {
    // The first two cases stop in feed_text and the other three in check_feed, so the error is
    // taken from whichever refuses.
    auto feed = feed_text(c.fields, unsigned_signature("c"));
    std::string error = feed.ok() ? std::string() : feed.error();
    if (feed.ok()) {
      auto checked = check_feed(*feed, "latest.json");
      if (!checked.ok()) error = checked.error();
    }
    // Compares beginnings, as the version case leaves the reader's details open. If nothing
    // refuses, `error` is empty and the comparison fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
  }
}

// What was signed is checked as an install checks it, with the key the
// launchers are built with: a package signed by another key, or changed
// after signing, is refused with the launcher's text.
TEST(ReleaseCheckTest, TheSignedPackageIsCheckedWithTheLaunchersKey) {
  testing::MinisignKey key;
  testing::MinisignKey other;
  TempDir dir;
  const auto package = dir.path() / "brackenhue-launcher-0.3.0.tar.gz";
  testing::write_package(package, testing::bundle_entries("brackenhue-launcher", "0.3.0", "x"));
  // Signs the package as it is on disk at the moment of the call, so when it is called matters
  // below.
  auto offer = [&](const testing::MinisignKey& signer) {
    auto feed = feed_text(fields(), signer.sign(package));
    return check_feed(feed.value(), "latest.json").value();
  };
  EXPECT_TRUE(check_package(package, offer(key), key.pubkey()).ok());
  // The same offer is refused in the next call, where a key is given.
  EXPECT_TRUE(check_package(package, offer(other)).ok()) << "no key: no signature checked";
  auto refused = check_package(package, offer(other), key.pubkey());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("The launcher update was signed with another key (", 0), 0u)
      << refused.error();
  // Has to be made before the package is rewritten, or the signature would cover the new bytes.
  // The new package has the same version and differs only in content, so the signature alone can
  // cause the refusal.
  const OfferedUpdate signed_offer = offer(key);
  testing::write_package(package, testing::bundle_entries("brackenhue-launcher", "0.3.0", "y"));
  auto changed = check_package(package, signed_offer, key.pubkey());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "The launcher update does not match its signature");
}

TEST(ReleaseCheckTest, NotesLoseOnlyTheLineFeedsAtTheirEnd) {
  TempDir dir;
  const auto notes = dir.path() / "notes.txt";
  put_file(notes, "\nFaster start\r\n\n\n");
  auto read = read_notes(notes.string());
  ASSERT_TRUE(read.ok()) << read.error();
  // Three line feeds go from the end; the loop stops at the carriage return, and the leading line
  // feed stays.
  EXPECT_EQ(*read, "\nFaster start\r");
  EXPECT_FALSE(read_notes((dir.path() / "none.txt").string()).ok());
}

}  // namespace
}  // namespace launcher
