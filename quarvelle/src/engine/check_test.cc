/*
 * Runs check_channel end to end against a store that a test publisher fills, with a temporary
 * folder as the install. Each fixture starts with one published build and no pointer; a test then
 * publishes a pointer or a raw envelope, may prepare install records, a journal or game files, and
 * compares the result or the exact error text. The same checks also run over a loopback HTTP
 * server, whose request counts show how far a check got before it stopped. Much of what is pinned
 * down is order: the journal before the store, the signature and launcher gate before the
 * manifest. Tables of cases reuse one fixture, so each round overwrites what the previous one
 * published.
 */
#include "quarvelle/src/engine/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::EnvelopeFlaw;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::pointer;
using testing::PointerSpec;
using ::testing::StartsWith;

constexpr char kStableKey[] = "ue5/channels/stable/mac-arm64.json";

// Unwraps a result inside an expression, where ASSERT macros cannot be used because they return
// from the enclosing function. A failure is recorded but does not stop the test: the caller goes
// on with a default-constructed T, so T needs a default constructor and later expectations may
// fail as a consequence.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().text();
  return r.ok() ? std::move(r).value() : T{};
}

// The counterpart for calls that return no value; it too records the failure and lets the test go
// on.
void must(const Status& s) {
  if (!s.ok()) ADD_FAILURE() << s.error().text();
}

// Bytes that compress well but are not all alike.
std::string text_bytes(size_t n, char seed) {
  // Letters come in runs of seven and the pattern repeats after 7 * 26 = 182 bytes. Seed 1 starts
  // with seven 'b's, then seven 'c's. Different seeds shift the pattern, so files made with
  // different seeds do not share chunks by accident.
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i / 7 + seed) % 26));
  return s;
}

void expect_error(const Result<CheckResult>& r, ErrorKind kind, const std::string& text) {
  // A failed ASSERT leaves just this helper, not the calling test. It still has to come first,
  // since the lines below read the error.
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().text();
  EXPECT_EQ(r.error().text(), text);
}

// Holds a store folder, an install folder and the publisher that signs into the store. Changing
// build_ changes what publish and install use from then on.
class CheckTest : public ::testing::Test {
 protected:
  CheckTest() : pub_(store_dir_.path()) {}

  void SetUp() override {
    // The trusted keys are the publisher's own, so a pointer it signs without a flaw verifies, and
    // a refusal comes from what the test changed.
    auto keys = parse_trusted_keys(pub_.trusted_keys_json());
    ASSERT_TRUE(keys.ok()) << keys.error();
    keys_ = std::move(keys).value();
    // The build is published here but no pointer is, so until a test publishes one the stable
    // channel does not exist in the store.
    build_ = must(pub_.publish_build(spec("b7")));
  }

  // A small game: an executable, two data files sharing their first two
  // chunks, an empty file.
  testing::BuildSpec spec(std::string build_id) {
    testing::BuildSpec s;
    s.build_id = std::move(build_id);
    // With 1024-byte chunks the 3000-byte executable has 3 chunks, a.pak (3548 bytes) has 4 and
    // b.pak (2148 bytes) has 3. The tests' chunk counts and byte sums depend on these sizes.
    s.chunk_size = 1024;
    s.launch_path = "Game.app";
    // Exactly two chunks long, so the shared part ends on a chunk boundary in both .pak files and
    // their first two chunks have equal ids.
    std::string shared = text_bytes(2048, 1);
    // The order matters: plans name files by their index in this list, so b.pak is 2 and
    // readme.txt is 3.
    s.files = {
        {"Game.app/Contents/MacOS/Game", text_bytes(3000, 2), true, {}},
        {"Game.app/Contents/Resources/a.pak", shared + text_bytes(1500, 3), false, {}},
        {"Game.app/Contents/Resources/b.pak", shared + text_bytes(100, 4), false, {}},
        {"readme.txt", "", false, {}},
    };
    return s;
  }

  // Signs a pointer to build_ and stores it, replacing an earlier one for the same channel. A
  // non-empty under stores it in another channel's place, which is how a beta pointer ends up
  // where the stable check looks.
  void publish(const PointerSpec& p, EnvelopeFlaw flaw = EnvelopeFlaw::kNone,
               std::string_view under = {}) {
    must(pub_.publish_pointer(build_, p, flaw, under));
  }

  // Puts build_ into the install folder as a finished commit leaves it.
  void install(std::string_view channel, uint64_t seq) {
    // The record comes from build_ but the files below are those of b7, so call this before build_
    // is replaced by another build.
    must(testing::write_install_records(root(), testing::installed_record(build_, channel, seq),
                                        build_.manifest_gzip));
    must(testing::write_game_files(root(), spec("b7").files));
  }

  // Both overloads use the same keys and install folder, so two checks in one test see each
  // other's effects on disk, such as a replayed journal.
  Result<CheckResult> check(const Store& store, std::string_view channel = "stable",
                            std::string_view launcher = "0.2.1") {
    return check_channel(store, keys_, channel, launcher, root());
  }
  Result<CheckResult> check(std::string_view channel = "stable",
                            std::string_view launcher = "0.2.1") {
    return check(dir_store_, channel, launcher);
  }

  const fs::path& root() const { return install_dir_.path(); }

  // The two folders are declared first because pub_ and dir_store_ take the store folder's path
  // while they are constructed, and members are built in declaration order.
  testing::TempDir store_dir_;
  testing::TempDir install_dir_;
  testing::Publisher pub_;
  DirStore dir_store_{store_dir_.path().string()};
  TrustedKeys keys_;
  testing::PublishedBuild build_;
};

// An HTTP store on a loopback server that serves the publisher's folder.
class HttpCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    // The base part must run first: it creates the keys and the build whose folder is served here.
    CheckTest::SetUp();
    server_.serve_directory(store_dir_.path());
    HttpStoreOptions options;
    // Waiting between attempts does nothing, so a test that makes the store retry is not slowed
    // down.
    options.sleep = [](std::chrono::seconds) {};
    auto store = HttpStore::open(server_.url(), "brackenhue-launcher/0.2.1 (mac-arm64)", options);
    ASSERT_TRUE(store.ok()) << store.error().text();
    http_store_ = std::move(store).value();
  }

  // The request path of the manifest, used to count or script its requests. It follows build_, so
  // it changes if a test replaces the build.
  std::string manifest_path() const { return "/" + build_.manifest_key; }

  // Declared before the store, so the store is destroyed while the server still exists.
  testkit::HttpTestServer server_;
  std::unique_ptr<HttpStore> http_store_;
};

TEST(ChannelKeyTest, KeysNameTheChannelAndPlatform) {
  EXPECT_EQ(default_channel_pointer_key(), "ue5/channels/stable/mac-arm64.json");
  EXPECT_EQ(channel_pointer_key("beta"), "ue5/channels/beta/mac-arm64.json");
}

TEST(EnvelopeTest, ReadsByTheRecordRules) {
  Envelope want{"s", "k", "p", "g"};
  // In the object form the field order is free and an unknown field such as extra is skipped; in
  // the array form the position decides, as schema, keyId, payload, sig.
  EXPECT_EQ(
      parse_envelope(R"({"sig":"g","payload":"p","extra":[1],"keyId":"k","schema":"s"})").value(),
      want);
  EXPECT_EQ(parse_envelope(R"(["s","k","p","g"])").value(), want);

  struct Case {
    const char* json;
    const char* message;
  };
  // A repeated field is refused even when both values are equal, and text after a complete value
  // is an error that carries its position.
  const Case cases[] = {
      {R"({"schema":"s","keyId":"k","payload":"p"})", "missing field `sig`"},
      {R"({"schema":"s","keyId":"k","keyId":"k","payload":"p","sig":"g"})",
       "duplicate field `keyId`"},
      {R"(["s","k","p"])", "invalid length 3, expected struct Envelope with 4 elements"},
      {R"(5)", "expected struct Envelope"},
      {R"({"schema":"s","keyId":7,"payload":"p","sig":"g"})", "invalid type: integer `7`"},
      {R"(["s","k","p","g"] x)", " at line 1 column"},
  };
  for (const Case& c : cases) {
    JsonResult<Envelope> r = parse_envelope(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.json;
  }
}

TEST_F(CheckTest, FreshInstallGetsTheWholeBuild) {
  // The lambda overwrites chosen fields of the pointer; those it leaves alone keep the values
  // publishing gives them.
  publish(pointer([&](auto& p) {
    p.channel = "stable";
    p.seq = 4;
    p.notes = "new course";
  }));
  CheckResult r = must(check());
  EXPECT_EQ(r.pointer.build_id, "b7");
  EXPECT_EQ(r.pointer.seq, 4u);
  EXPECT_EQ(r.pointer.notes, "new course");
  EXPECT_EQ(r.manifest, build_.manifest);
  EXPECT_EQ(r.manifest_bytes, build_.manifest_gzip);
  EXPECT_EQ(r.installed, std::nullopt);
  EXPECT_FALSE(r.up_to_date);
  // Index 3 is the empty readme.txt: it has no chunks to download but must still be created, so it
  // is staged as well.
  EXPECT_THAT(r.plan.stage, ElementsAre(0, 1, 2, 3));
  // 3 + 4 + 3 chunks, the first two of both .pak files shared.
  EXPECT_EQ(r.plan.download.size(), 8u);
  // Staging counts whole files, 8696 bytes, so the 2048 shared bytes count twice here although
  // their two chunks are downloaded once.
  EXPECT_EQ(r.plan.stage_bytes, 3000u + 3548u + 2148u);
}

TEST_F(CheckTest, MissingChannelIsNotFoundAfterTheJournalReplay) {
  // A commit that stopped after writing its journal: the check finishes it.
  testing::put_file(root() / "old.txt", "old");
  Journal j;
  j.schema = std::string(kJournalSchema);
  j.build_id = "b6";
  j.state = "deleting";
  j.deletes = {"old.txt"};
  // The journal carries the install record that the replay must write out, compared byte for byte
  // at the end of the test.
  j.installed = testing::installed_record(build_, "stable", 6);
  testing::put_file(root() / ".brackenhue" / "journal.json", write_journal_json(j));

  expect_error(check(), ErrorKind::kNotFound,
               "ue5/channels/stable/mac-arm64.json is not in the store");
  // This second check finds no journal any more and fails the same way. The error also keeps the
  // store key by itself, apart from its text.
  EXPECT_EQ(check().error().key(), kStableKey);
  EXPECT_FALSE(fs::exists(root() / "old.txt"));
  EXPECT_FALSE(fs::exists(root() / ".brackenhue" / "journal.json"));
  EXPECT_EQ(testing::file_text(root() / ".brackenhue" / "installed.json"),
            write_installed_json(j.installed));
}

TEST_F(HttpCheckTest, MissingChannelAsksTheStoreOnce) {
  Result<CheckResult> r = check(*http_store_);
  expect_error(r, ErrorKind::kNotFound, "ue5/channels/stable/mac-arm64.json is not in the store");
  // A single request in total: an absent object is taken as an answer and not tried again, and
  // nothing else is asked for.
  EXPECT_EQ(server_.total_count(), 1u);
  EXPECT_EQ(server_.count("/ue5/channels/stable/mac-arm64.json"), 1u);
}

TEST_F(HttpCheckTest, BrokenJournalStopsTheCheckBeforeTheStore) {
  // A valid pointer is in place, so the check would have something to fetch if it went past the
  // broken journal.
  publish({});
  testing::put_file(root() / ".brackenhue" / "journal.json", "{\"schema\":");
  Result<CheckResult> r = check(*http_store_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("the build data is malformed: journal.json: "));
  EXPECT_EQ(server_.total_count(), 0u);
}

TEST_F(HttpCheckTest, SameAnswerAsTheFolderStore) {
  publish(pointer([&](auto& p) { p.seq = 2; }));
  CheckResult from_dir = must(check());
  CheckResult over_http = must(check(*http_store_));
  EXPECT_EQ(over_http.pointer, from_dir.pointer);
  EXPECT_EQ(over_http.manifest, from_dir.manifest);
  EXPECT_EQ(over_http.manifest_bytes, from_dir.manifest_bytes);
  EXPECT_EQ(over_http.plan.download, from_dir.plan.download);
  // The folder check sends no requests, so this one fetch belongs to the HTTP check: the manifest
  // is read once per check.
  EXPECT_EQ(server_.count(manifest_path()), 1u);
}

TEST_F(CheckTest, EnvelopeFlawsAreRefused) {
  std::string upper_id = pub_.key_id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Picks an id that differs from the publisher's own even if that one happens to be all zeros.
  std::string unknown_id = pub_.key_id() == "00000000" ? "11111111" : "00000000";
  struct Case {
    EnvelopeFlaw flaw;
    ErrorKind kind;
    std::string text;  // whole text, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {EnvelopeFlaw::kUpperCaseKeyId, ErrorKind::kUntrusted,
       "the update is not trustworthy: signed by key " + upper_id +
           ", which this launcher does not trust"},
      {EnvelopeFlaw::kUnknownKeyId, ErrorKind::kUntrusted,
       "the update is not trustworthy: signed by key " + unknown_id +
           ", which this launcher does not trust"},
      {EnvelopeFlaw::kPayloadWithoutPad, ErrorKind::kMalformed,
       "the build data is malformed: pointer payload: "},
      {EnvelopeFlaw::kShortSignature, ErrorKind::kMalformed,
       "the build data is malformed: pointer signature: not 64 bytes"},
      {EnvelopeFlaw::kSignaturePlusOrder, ErrorKind::kUntrusted,
       "the update is not trustworthy: the channel pointer's signature does not verify"},
      {EnvelopeFlaw::kOtherSchema, ErrorKind::kMalformed,
       "the build data is malformed: unknown channel schema \"brackenhue.ue5.channel/2\""},
  };
  // An unknown key or a signature that fails to verify is untrusted; a field that cannot be
  // decoded, has the wrong length or names another schema is malformed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    publish({}, c.flaw);
    Result<CheckResult> r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.text.ends_with(": ")) {
      EXPECT_THAT(r.error().text(), StartsWith(c.text));
      // The text must go on after the prefix, so the decoder's reason has to be part of it.
      EXPECT_GT(r.error().text().size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// The envelope is not signed: anyone on the way can put anything in it, so
// what the check echoes of it is shown short and printable.
TEST_F(CheckTest, EnvelopeValuesAreShownShortAndPrintable) {
  const std::string a64(64, 'a');
  struct Case {
    std::string schema;
    std::string key_id;
    ErrorKind kind;
    std::string text;
  };
  // The cut comes after 64 bytes of the raw value, before escaping. In the last case x is 1 byte,
  // U+009B is 2 and 61 letters follow, 64 in all, and the dots stand outside the closing quote.
  // Control characters appear as escapes, so they cannot act on a terminal.
  const Case cases[] = {
      {std::string(kChannelSchema), std::string(2000000, 'a'), ErrorKind::kUntrusted,
       "the update is not trustworthy: signed by key " + a64 +
           "..., which this launcher does not trust"},
      {std::string(kChannelSchema), "ab\x7f\xc2\x9b\n", ErrorKind::kUntrusted,
       "the update is not trustworthy: signed by key ab\\u007f\\u009b\\n, which this launcher "
       "does not trust"},
      {"x\xc2\x9b" + std::string(2000000, 's'), pub_.key_id(), ErrorKind::kMalformed,
       "the build data is malformed: unknown channel schema \"x\\u009b" + std::string(61, 's') +
           "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The envelope is written by hand, with json_quote, because these values must arrive intact as
    // valid JSON and be refused by the check, not by the parser.
    must(pub_.publish_envelope("stable", "{\"schema\":" + json_quote(c.schema) +
                                             ",\"keyId\":" + json_quote(c.key_id) +
                                             ",\"payload\":\"e30=\",\"sig\":\"\"}"));
    expect_error(check(), c.kind, c.text);
  }
}

TEST_F(CheckTest, UnreadableEnvelopes) {
  struct Case {
    std::string envelope;
    std::string start;
  };
  // The percent signs are outside the Base64 alphabet, so that envelope parses and fails at its
  // signature. The last two are properly signed, so they get past the signature and fail when the
  // payload is read as a pointer.
  const Case cases[] = {
      {"not json", "the build data is malformed: channel pointer: "},
      {R"(["brackenhue.ue5.channel/1","k","p"])",
       "the build data is malformed: channel pointer: invalid length 3, expected struct Envelope "
       "with 4 elements"},
      {R"({"schema":"brackenhue.ue5.channel/1","keyId":")" + pub_.key_id() +
           R"(","payload":"e30=","sig":"%%%%"})",
       "the build data is malformed: pointer signature: "},
      // A signed payload that is not a pointer.
      {pub_.signed_envelope("{}"), "the build data is malformed: pointer: missing field `schema`"},
      {pub_.signed_envelope("[]"),
       "the build data is malformed: pointer: invalid length 0, expected struct Pointer with 11 "
       "elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    must(pub_.publish_envelope("stable", c.envelope));
    Result<CheckResult> r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
    EXPECT_THAT(r.error().text(), StartsWith(c.start));
  }
}

TEST_F(HttpCheckTest, ManifestIsNotFetchedForABadPointer) {
  publish({}, EnvelopeFlaw::kSignaturePlusOrder);
  EXPECT_FALSE(check(*http_store_).ok());
  publish(pointer([&](auto& p) { p.min_launcher = "9.0.0"; }));
  EXPECT_EQ(check(*http_store_).error().kind(), ErrorKind::kRefused);
  // Covers both checks above: neither a bad signature nor a launcher that is too old lets the
  // check reach the manifest.
  EXPECT_EQ(server_.count(manifest_path()), 0u);
}

TEST_F(CheckTest, PointerMustMatchChannelPlatformAndBuild) {
  struct Case {
    const char* name;
    PointerSpec pointer;
    std::string under;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"other schema", pointer([&](auto& p) { p.schema = "brackenhue.ue5.pointer/2"; }), "",
       ErrorKind::kMalformed,
       "the build data is malformed: unknown pointer schema \"brackenhue.ue5.pointer/2\""},
      {"beta pointer for stable", pointer([&](auto& p) { p.channel = "beta"; }), "stable",
       ErrorKind::kUntrusted,
       "the update is not trustworthy: pointer is for beta mac-arm64, not stable mac-arm64"},
      {"other platform", pointer([&](auto& p) {
         p.platform = "win64";
         // The key is changed along with the platform; otherwise the key test would fail first and
         // the platform test would not be reached.
         p.manifest_key = manifest_key("win64", "b7");
       }),
       "", ErrorKind::kUntrusted,
       "the update is not trustworthy: pointer is for stable win64, not stable mac-arm64"},
      // The key is tested before the platform.
      {"key of another build", pointer([&](auto& p) {
         // Both the platform and the key are wrong here, and the expected error is the one about
         // the key, which shows the order of the two tests.
         p.platform = "win64";
         p.manifest_key = manifest_key(kPlatform, "b8");
       }),
       "", ErrorKind::kMalformed,
       "the build data is malformed: pointer manifestKey does not match its platform and build"},
      {"key of another build id", pointer([&](auto& p) { p.build_id = "b8"; }), "",
       ErrorKind::kMalformed,
       "the build data is malformed: pointer manifestKey does not match its platform and build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.pointer, EnvelopeFlaw::kNone, c.under);
    expect_error(check(), c.kind, c.text);
  }
}

TEST_F(CheckTest, SeqMayNotGoBackOnTheSameChannel) {
  install("stable", 7);
  struct Case {
    std::string channel;
    uint64_t seq;
    bool ok;
  };
  // The install saw seq 7 on stable. An equal seq passes, so the same pointer can be checked
  // again, and 6 is refused. Beta at 3 passes because the recorded seq counts only for its own
  // channel.
  const Case cases[] = {
      {"stable", 7, true}, {"stable", 8, true}, {"stable", 6, false}, {"beta", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + std::to_string(c.seq));
    publish(pointer([&](auto& p) {
      p.channel = c.channel;
      p.seq = c.seq;
    }));
    Result<CheckResult> r = check(c.channel);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The record on disk is still the old one, also after a higher seq or another channel: a
      // check reports what is installed and does not update it.
      EXPECT_EQ(r->installed->seq, 7u);
    } else {
      expect_error(r, ErrorKind::kUntrusted,
                   "the update is not trustworthy: the store offers seq 6 but this install "
                   "already saw seq 7");
    }
  }
}

TEST_F(CheckTest, LauncherVersionGate) {
  // Launcher 0.2.1 against the build's minimum.
  struct Case {
    const char* min;
    ErrorKind kind;  // kCancelled: passes
    std::string text;
  };
  // A pre-release sorts below its release, so 0.2.1-rc.1 lets 0.2.1 through. Build metadata counts
  // too: 0.2.1+build.5 sorts above plain 0.2.1 and is refused. A leading v does not parse.
  const Case cases[] = {
      {"0.2.1-rc.1", ErrorKind::kCancelled, ""},
      {"0.2.0", ErrorKind::kCancelled, ""},
      {"0.2.1", ErrorKind::kCancelled, ""},
      {"0.2.2", ErrorKind::kRefused,
       "this build needs launcher 0.2.2 or newer (this is 0.2.1); update the launcher first"},
      {"0.2.1+build.5", ErrorKind::kRefused,
       "this build needs launcher 0.2.1+build.5 or newer (this is 0.2.1); update the launcher "
       "first"},
      {"v0.2.1", ErrorKind::kMalformed, "the build data is malformed: minLauncher: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min);
    publish(pointer([&](auto& p) { p.min_launcher = c.min; }));
    Result<CheckResult> r = check();
    if (c.kind == ErrorKind::kCancelled) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else if (c.kind == ErrorKind::kMalformed) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_THAT(r.error().text(), StartsWith(c.text));
      EXPECT_GT(r.error().text().size(), c.text.size());
    } else {
      expect_error(r, c.kind, c.text);
    }
  }
}

TEST_F(CheckTest, LauncherVersionItselfMustParse) {
  // Both versions are unreadable here, and the expected error names the launcher's, so that one is
  // parsed first.
  publish(pointer([&](auto& p) { p.min_launcher = "v0.2.1"; }));
  Result<CheckResult> r = check("stable", "0.2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed);
  EXPECT_THAT(r.error().text(), StartsWith("the build data is malformed: launcher version: "));
}

TEST_F(HttpCheckTest, ManifestMustMatchItsSignedPointer) {
  const std::string mismatch = "the update is not trustworthy: " + build_.manifest_key +
                               " does not match its signed pointer";
  std::string upper_digest = build_.manifest_sha256;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    PointerSpec pointer;
    std::string object;  // the stored manifest
  };
  std::string changed = build_.manifest_gzip;
  // Flips one bit in the middle and keeps the length, so the size test passes and the digest has
  // to catch it.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  // The digest is compared as text, so an upper-case spelling of the right value is refused. The
  // two length cases differ from the signed size by one byte, once through the pointer and once
  // through the object.
  const Case cases[] = {
      {"one byte changed", {}, changed},
      {"upper-case digest", pointer([&](auto& p) { p.manifest_sha256 = upper_digest; }),
       build_.manifest_gzip},
      {"signed length one short",
       pointer([&](auto& p) { p.manifest_bytes = build_.manifest_gzip.size() - 1; }),
       build_.manifest_gzip},
      {"stored object one byte longer", {}, build_.manifest_gzip + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.pointer);
    // Written in each round, so a changed manifest from one case does not carry over into the
    // next.
    must(pub_.write_object(build_.manifest_key, c.object));
    expect_error(check(), ErrorKind::kUntrusted, mismatch);
    expect_error(check(*http_store_), ErrorKind::kUntrusted, mismatch);
  }
}

// A store that sends more of the manifest than its signed length, and then
// holds the connection: the check is refused as soon as the extra bytes
// show, not after the store lets go.
TEST_F(HttpCheckTest, AManifestLongerThanSignedIsRefusedAsSoonAsItShows) {
  publish({});
  testkit::Reply longer = testkit::Reply::with_body(build_.manifest_gzip + std::string(4096, 'x'));
  // A chunked answer announces no total length, so the store can notice the excess only by
  // counting the bytes it reads.
  longer.chunked = true;
  // 100 bytes past the signed length are sent, then the connection is held for ten minutes. A
  // client that waited for more would run into its five-second stall timeout and report a
  // different error than the one expected here.
  longer.stall_after = build_.manifest_gzip.size() + 100;
  longer.stall_for = std::chrono::minutes(10);
  server_.script(manifest_path(), longer);
  HttpStoreOptions options;
  options.stall_timeout = std::chrono::seconds(5);
  // One attempt, so the refusal has to come from the first answer and not from a retry.
  options.attempts = 1;
  auto store = HttpStore::open(server_.url(), "brackenhue-launcher/0.2.1 (mac-arm64)", options);
  ASSERT_TRUE(store.ok()) << store.error().text();
  expect_error(check(**store), ErrorKind::kUntrusted,
               "the update is not trustworthy: " + build_.manifest_key +
                   " does not match its signed pointer");
}

TEST_F(CheckTest, ManifestErrorsPassThrough) {
  publish({});
  must(pub_.remove_object(build_.manifest_key));
  expect_error(check(), ErrorKind::kNotFound, build_.manifest_key + " is not in the store");

  // A manifest for another platform, stored and signed under ours.
  testing::BuildSpec s = spec("b9");
  s.platform = "win64";
  testing::PublishedBuild other = must(pub_.publish_build(s));
  std::string key = manifest_key(kPlatform, "b9");
  // The win64 manifest is copied to the key of our platform, and the pointer below is signed with
  // its real length and digest. It passes those tests and is refused for the platform written
  // inside it.
  must(pub_.write_object(key, other.manifest_gzip));
  must(pub_.publish_pointer(other, pointer([&](auto& p) {
                              p.platform = std::string(kPlatform);
                              p.manifest_key = key;
                            })));
  expect_error(check(), ErrorKind::kMalformed,
               "the build data is malformed: manifest is for win64, not mac-arm64");
}

TEST_F(CheckTest, UpToDateOnlyWhenEveryFileIsThere) {
  install("stable", 3);
  // The same build at the same seq as the record: with the files in place there is nothing to do.
  publish(pointer([&](auto& p) { p.seq = 3; }));
  CheckResult r = must(check());
  EXPECT_TRUE(r.up_to_date);
  ASSERT_TRUE(r.installed.has_value());
  EXPECT_EQ(r.installed->build_id, "b7");
  EXPECT_THAT(r.plan.stage, IsEmpty());
  EXPECT_EQ(r.plan.need_bytes, 0u);

  fs::remove(root() / "Game.app/Contents/Resources/b.pak");
  r = must(check());
  EXPECT_FALSE(r.up_to_date);
  // The record still names b7, so the missing file is found by looking at the disk; only b.pak,
  // index 2, is staged again.
  EXPECT_THAT(r.plan.stage, ElementsAre(2));
  // Its chunks come from a.pak, which holds the shared ones, and the store.
  EXPECT_EQ(r.plan.reuse_bytes, 2048u);
  // Of the 2148 bytes of b.pak, 2048 are copied from a.pak, which leaves its last chunk of 100
  // bytes to download.
  EXPECT_EQ(r.plan.download.size(), 1u);
}

TEST_F(CheckTest, OtherBuildIsNotUpToDate) {
  install("stable", 3);
  testing::SourceFile extra{"extra.bin", text_bytes(10, 5), false, {}};
  testing::BuildSpec s = spec("b8");
  s.files.push_back(extra);
  // Replaced after install, so the folder keeps b7 while the pointer published next offers b8.
  build_ = must(pub_.publish_build(s));
  publish(pointer([&](auto& p) { p.seq = 4; }));
  CheckResult r = must(check());
  EXPECT_FALSE(r.up_to_date);
  EXPECT_EQ(r.installed->build_id, "b7");
  // The four common files are unchanged and stay as they are; extra.bin was appended as the fifth,
  // so its index is 4.
  EXPECT_THAT(r.plan.stage, ElementsAre(4));
}

}  // namespace
}  // namespace quarvelle
