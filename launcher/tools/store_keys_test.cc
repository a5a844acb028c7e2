/*
 * Checks the wording of the store report against a store that is a plain folder, so no network is
 * needed. Each test writes channel envelopes and, where it matters, another keys file, then
 * compares the text that comes back. The fixture gives every test its own folder and a keys file
 * with one known id, so the id in an envelope decides between trust and warning.
 */
#include "launcher/tools/store_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;

// Holds the single id 7c7c5621; envelopes naming another id lead to the warning.
constexpr std::string_view kKeys =
    R"({"keys": {"7c7c5621": "PIJVcSaKOUUMlVHE1oMUwkvQ7Y6ZVD+JPAcV0cUJ9Pw="}})";

// A folder store whose channels are signed (as their envelopes say) by the
// keys given; the report reads only the envelope, as the check does before
// it looks a key up.
class StoreKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { put_file(keys_, kKeys); }

  // The path below the store must be the one the store client asks for as the channel's pointer,
  // or the report would find no channel.
  void sign_channel(const std::string& channel, const std::string& envelope) {
    put_file(dir_.path() / "store/ue5/channels" / channel / "mac-arm64.json", envelope);
  }

  // The default options leave `shipped` false, so the keys file and the store are really read.
  std::string report(const std::string& channel) {
    Settings settings = default_settings();
    settings.channel = channel;
    return store_keys_report((dir_.path() / "store").string(), settings, keys_, {});
  }

  // The id is pasted into the JSON as it stands, so a caller that wants a control character passes
  // it as a JSON escape.
  static std::string envelope(const std::string& key_id) {
    return R"({"schema": "brackenhue.ue5.channel/1", "keyId": ")" + key_id +
           R"(", "payload": "", "sig": ""})";
  }

  // Must stay declared before keys_, whose initial value is built from this folder's path.
  TempDir dir_;
  std::filesystem::path keys_ = dir_.path() / "trusted.json";
};

// The store fills up step by step, from no channel to beta alone and then both, and the order of
// the steps decides each expected text.
TEST_F(StoreKeysTest, SaysWhichChannelsKeyItTrustsOrWarns) {
  const std::string store = (dir_.path() / "store").string();
  EXPECT_EQ(report("stable"), "Could not check which key signs the store " + store +
                                  ": it has no channel pointer (stable, beta) yet.");
  // Stable is still missing, so a report for stable falls back to beta.
  sign_channel("beta", envelope("7c7c5621"));
  EXPECT_EQ(report("stable"), "The store " + store +
                                  " signs its beta channel with key 7c7c5621, which the "
                                  "launcher trusts.");
  // Stable now exists and is asked first; its unknown id brings the warning although beta's key
  // would match.
  sign_channel("stable", envelope("0badc0de"));
  EXPECT_EQ(report("stable"),
            "WARNING: the launcher trusts no key that could sign the store " + store +
                ".\nIts stable channel is signed with key 0badc0de, and " + keys_.string() +
                " trusts only 7c7c5621, so every update check will fail.\n"
                "Start it with the publisher's trusted-keys file:\n"
                "  BRACKENHUE_TRUSTED_KEYS=/path/to/trusted.json bash scripts/run.sh");
  // Any other channel in the settings is taken as stable.
  EXPECT_EQ(report("nightly"), report("stable"));
  // With beta configured the order turns round, and beta answers although stable exists too.
  EXPECT_NE(report("beta").find("signs its beta channel"), std::string::npos);
}

TEST_F(StoreKeysTest, AnEnvelopeTheCheckCannotReadIsSaidAsTheCheckSaysIt) {
  const std::string store = (dir_.path() / "store").string();
  // There is no `payload`, which the reader notices only at the closing brace, the 59th character
  // of the text.
  sign_channel("stable", R"({"schema": "brackenhue.ue5.channel/1", "keyId": "7c7c5621"})");
  EXPECT_EQ(report("stable"), "Could not check which key signs the store " + store +
                                  ": channel pointer: missing field `payload` at line 1 column "
                                  "59");
  // An outside key id is shown escaped.
  sign_channel("stable", envelope("\\u001b[31m"));
  // The JSON escape is read as a real control character, and the report must print it as visible
  // text again so that a terminal does not act on it.
  EXPECT_NE(report("stable").find("signed with key \\u001b[31m,"), std::string::npos)
      << report("stable");
}

TEST_F(StoreKeysTest, AKeysFileTheLauncherCouldNotStartWithIsNamedWithItsFault) {
  // The file is well-formed JSON and its key is Base64 text; what fails is the test of the key
  // itself.
  put_file(keys_, R"({"keys": {"5778f985": "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})");
  auto keys = read_keys_file(keys_);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), keys_.string() +
                              ": key 5778f985: public key: invalid Ed25519 public key: not a "
                              "point of the curve");
  // No channel was written in this test, yet the answer concerns the keys file, because that is
  // read before the store is asked.
  EXPECT_EQ(report("stable"),
            "WARNING: cannot read the trusted-keys file " + keys_.string() + ": " + keys.error());
}

}  // namespace
}  // namespace launcher
