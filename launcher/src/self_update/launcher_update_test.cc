// The two launcher-update commands over a feed server on 127.0.0.1, with
// packages written with libarchive and signed by Debian's minisign at test
// time; the running bundle is a real folder, compared whole before and
// after every failure.
#include "launcher/src/self_update/launcher_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/self_update/testing/update_kit.h"
#include "launcher/src/self_update/work_folder.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::describe;
using quarvelle::testing::file_text;
using quarvelle::testing::snapshot;
using quarvelle::testing::TempDir;
using quarvelle::testkit::HttpTestServer;
using quarvelle::testkit::Reply;
using testing::bundle_entries;
using testing::MinisignKey;
using testing::PackageEntry;

constexpr char kFeedPath[] = "/launcher/latest.json";

// One feed entry: {"url": ..., "signature": ...}.
std::string entry(const std::string& url, const std::string& signature) {
  // The values go into the JSON as they are, without escaping, so neither may hold a quote or a
  // backslash. `signature_of` and `url_of` cut by this exact layout: a space after a colon or a
  // change in the order of the two fields breaks them.
  return R"({"url":")" + url + R"(","signature":")" + signature + R"("})";
}

std::string signature_of(const std::string& entry_json) {
  // The key with its quotes, colon and opening quote is 13 characters long, so `at` is where the
  // value begins. The last two characters, the closing quote and brace, are left off; this holds
  // only while the signature is the entry's last field.
  size_t at = entry_json.find(R"("signature":")") + 13;
  return entry_json.substr(at, entry_json.size() - at - 2);
}

std::string url_of(const std::string& entry_json) {
  // Here the key and its punctuation are 7 characters, and the value runs to the next quote.
  size_t at = entry_json.find(R"("url":")") + 7;
  return entry_json.substr(at, entry_json.find('"', at) - at);
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // A directory iterator gives no fixed order, so the names are sorted to let tests compare them
  // with a literal list. Names that begin with a dot, as work folders have, come before
  // `brackenhue-launcher`.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary folder, feed server and signing key. A test publishes a
// package, offers it in the feed and then runs one of the commands on `state_` and `setup_`. What
// the running launcher would supply, such as its own path and the restart, is replaced by hooks in
// `setup_`.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  LauncherUpdateTest()
      : app_(tmp_.path() / "app"),
        bundle_(app_ / "brackenhue-launcher"),
        state_(tmp_.path() / "config" / "settings.json", "0.2.1",
               Settings{"/g", "stable", false, std::nullopt, std::nullopt},
               quarvelle::TrustedKeys{}) {
    // The version written here and the one given to `state_` are separate values that have to
    // agree: requests and comparisons use the one in `state_`, the tests read the bundle's files.
    testing::write_bundle(bundle_, "0.2.1", "#!/bin/sh\necho old\n");
    setup_.endpoints = {server_.url() + kFeedPath};
    setup_.pubkey = key_.pubkey();
    // Read at the time of the call, so a test can rewrite the bundle between two installs and the
    // hook still names the right executable.
    setup_.executable_path = [this] { return std::optional<fs::path>(bundle_ / "brackenhue"); };
    // The hook notes the path and returns a text instead of replacing the process. That text
    // becomes part of the install's answer, which is why a successful install reads "The launcher
    // was updated but the test ends here" throughout these tests.
    setup_.restart = [this](const fs::path& exe) {
      restarted_ = exe;
      return std::string("the test ends here");
    };
    // The stalled feed case expects this value in its message, as "no data arrived for 2 s".
    setup_.options.stall_timeout = std::chrono::milliseconds(2000);
    // Tests that make or clean up work folders themselves pass the same `notes_`, so that they and
    // the install go by the same records.
    setup_.options.work_notes = notes_;
  }

  // A signed package of `entries` served at /pkg/{name}; answers the feed
  // entry {url, signature}.
  std::string publish(const std::string& name, const std::vector<PackageEntry>& entries,
                      bool legacy = false, const MinisignKey* signer = nullptr) {
    // The package is written outside `app_`, so publishing does not disturb the snapshots that the
    // failure tests take of that folder.
    const fs::path file = tmp_.path() / name;
    testing::write_package(file, entries);
    // Without a `signer` the fixture's own key signs, the one whose public half is in
    // `setup_.pubkey`. Another key gives a well-formed signature that the install has to refuse.
    std::string signature = (signer ? *signer : key_).sign(file, legacy);
    // This only makes the package available for download. It is not offered to the launcher until
    // the returned entry is put in a feed.
    server_.script("/pkg/" + name, Reply::with_body(file_text(file)));
    return entry(server_.url() + "/pkg/" + name, signature);
  }

  // `version` goes into the package's VERSION file, while the feed's version is set apart from it
  // in `offer`. Tests give the two different values to show that the install compares them.
  std::string release(const std::string& name, const std::string& version = "0.3.0") {
    return publish(name, bundle_entries("brackenhue-launcher", version, "#!/bin/sh\necho new\n"));
  }

  void serve_feed(const std::string& body) {
    server_.script(kFeedPath, Reply::with_body(body).header("Content-Type", "application/json"));
  }

  // {"version": ..., "platforms": {"darwin-aarch64-app": entry}}.
  static std::string feed(const std::string& entry_json, const std::string& version = "0.3.0") {
    // The version is pasted in unescaped, like the values in `entry`. The platform key carries the
    // `-app` suffix; a feed whose key lacks it has a case of its own in the first test.
    return R"({"version":")" + version + R"(","notes":"Faster start",)" +
           R"("platforms":{"darwin-aarch64-app":)" + entry_json + "}}";
  }

  void offer(const std::string& entry_json, const std::string& version = "0.3.0") {
    serve_feed(feed(entry_json, version));
  }

  // Both outcomes become one string, so a table can list them side by side: the JSON answer or
  // `null` as it comes, and a failure behind "error: ".
  std::string check() {
    auto answer = launcher_update_check(state_, setup_);
    return answer.ok() ? *answer : "error: " + answer.error();
  }

  // The order of these members matters. They are built from the top down, and `app_`, `bundle_`,
  // `state_` and `notes_` take their paths from `tmp_`. They are destroyed in reverse, so the
  // folder outlives everything that uses it.
  TempDir tmp_;
  // Lies under `config`, beside `app_` and not in it, so what is noted there does not show in the
  // snapshots of `app_`.
  const fs::path notes_ = work_folder_notes(tmp_.path() / "config");
  HttpTestServer server_;
  MinisignKey key_;
  fs::path app_;
  fs::path bundle_;
  AppState state_;
  LauncherUpdateSetup setup_;
  // Empty until the restart hook has run; an empty value after a failed install proves that no
  // restart was tried.
  std::optional<fs::path> restarted_;
};

// One row for each rule by which the feed is read, run one after another against the same server.
// The row with a missing platform in an older release fixes an order: the platform is looked up
// before the versions are compared, so the answer is an error and not `null`.
TEST_F(LauncherUpdateTest, CheckFollowsTheFeedRules) {
  const std::string other = server_.url() + "/other.json";
  // The check does not fetch the package or look into its signature: an entry with this address
  // still leads to an offer in the row that uses the key without installer.
  const std::string pkg = entry("https://x/p.tar.gz", "c2ln");
  struct Case {
    std::string name;
    // Replies by path. A row with several endpoints scripts one for each address that is expected
    // to answer, and the loop checks that all of them were used.
    std::vector<std::pair<std::string, Reply>> replies;
    std::vector<std::string> endpoints;  // empty: the one feed address
    std::string answer;
  };
  auto body = [](const std::string& s) { return Reply::with_body(s); };
  // With several endpoints the next one is asked after a failure, and the answer depends on what
  // is remembered. A bad status such as 500 leaves nothing behind, so if nothing else went wrong
  // the general "Could not fetch" text appears. An unreadable body or an address without an answer
  // is kept: `<html>` followed by a 503 reports the parse error. The oversized body is 1048577
  // bytes, one more than 1 MiB.
  const std::vector<Case> cases = {
      {"204 ends the check", {{kFeedPath, Reply::with_status(204)}}, {}, "null"},
      {"equal version",
       {{kFeedPath, body(R"({"version":"0.2.1","platforms":{"darwin-aarch64-app":)" + pkg + "}}")}},
       {},
       "null"},
      {"older version",
       {{kFeedPath, body(R"({"version":"0.1.0","url":"u","signature":"s"})")}},
       {},
       "null"},
      {"the platform key without installer",
       {{kFeedPath,
         body(R"({"version":"0.3.0","notes":"n","platforms":{"darwin-aarch64":)" + pkg + "}}")}},
       {},
       R"({"version":"0.3.0","notes":"n"})"},
      {"no url",
       {{kFeedPath, body(R"({"version":"0.3.0","signature":"s"})")}},
       {},
       "error: the `url` field was not set on the updater response"},
      {"no signature",
       {{kFeedPath, body(R"({"version":"0.3.0","url":"u"})")}},
       {},
       "error: the `signature` field was not set on the updater response"},
      {"404",
       {{kFeedPath, Reply::with_status(404)}},
       {},
       "error: Could not fetch a valid release JSON from the remote"},
      {"platform missing, also when not newer",
       {{kFeedPath, body(R"({"version":"0.1.0","platforms":{"linux-x86_64":)" + pkg + "}}")}},
       {},
       "error: the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {"a failed status is passed over without remembering",
       {{kFeedPath, Reply::with_status(500)},
        {"/other.json", body(R"({"version":"0.3.0","url":"u","signature":"s"})")}},
       {server_.url() + kFeedPath, other},
       R"({"version":"0.3.0","notes":null})"},
      {"an unreadable body is remembered",
       {{kFeedPath, body("<html>")}, {"/other.json", Reply::with_status(503)}},
       {server_.url() + kFeedPath, other},
       "error: The launcher update feed is not valid: expected value at line 1 column 1"},
      {"an address without an answer is remembered",
       {{kFeedPath, Reply::with_status(404)}},
       {server_.url() + kFeedPath, "http://127.0.0.1:9/launcher/latest.json"},
       "error: Could not reach the launcher update feed at "
       "http://127.0.0.1:9/launcher/latest.json: "},
      {"a feed over 1 MiB",
       {{kFeedPath, body(std::string((1 << 20) + 1, ' '))}},
       {},
       "error: The launcher update feed at " + server_.url() + kFeedPath + " is larger than 1 MiB"},
      {"a stalled feed",
       {{kFeedPath,
         [] {
           // The server sends 10 of the 100 bytes and then holds the rest for 600000 ms, ten
           // minutes. The fixture's stall timeout of 2 s has to end the request long before that.
           Reply r = Reply::with_body(std::string(100, ' '));
           r.stall_after = 10;
           r.stall_for = std::chrono::milliseconds(600000);
           return r;
         }()}},
       {},
       "error: Could not reach the launcher update feed at " + server_.url() + kFeedPath +
           ": no data arrived for 2 s"},
  };
  for (const Case& c : cases) {
    for (const auto& [path, reply] : c.replies) server_.script(path, reply);
    // Set anew for each row, since a row with its own list would otherwise leave it to the next.
    setup_.endpoints =
        c.endpoints.empty() ? std::vector<std::string>{server_.url() + kFeedPath} : c.endpoints;
    std::string answer = check();
    // An expected text that ends in a space is only the beginning of the answer. What follows is
    // the network library's own wording for the failed connection, which the test does not pin
    // down.
    if (c.answer.back() == ' ') {
      EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.name;
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
    // Nothing may be left over: an unused reply would mean that an endpoint was not asked, and it
    // could also answer a request of the next row, since the rows share `kFeedPath`.
    for (const auto& [path, reply] : c.replies) EXPECT_EQ(server_.pending(path), 0u) << c.name;
  }
}

// An empty public key turns the update off before the network is touched, which the server's count
// of 0 shows. With the key set again, the same fixture sends exactly one request.
TEST_F(LauncherUpdateTest, NoKeyMeansNoRequestAndTheRequestCarriesItsHeaders) {
  setup_.pubkey.clear();
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(server_.total_count(), 0u);

  setup_.pubkey = key_.pubkey();
  // The placeholders are filled in before the request, giving `darwin`, `aarch64` and `app` for
  // the three in the path. The one in the query is written with percent-encoded braces, as an
  // address looks after a URL library has normalised it. The path compared below does not include
  // the query.
  setup_.endpoints = {server_.url() + "/launcher/{{target}}-{{arch}}-{{bundle_type}}.json?v=" +
                      "%7B%7Bcurrent_version%7D%7D"};
  server_.script("/launcher/darwin-aarch64-app.json", Reply::with_status(204));
  EXPECT_EQ(check(), "null");
  auto requests = server_.requests();
  // Has to stop the test when it fails, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/launcher/darwin-aarch64-app.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The version in this header is the running launcher's, taken from `state_`, not one from a
  // feed.
  EXPECT_EQ(requests[0].header("User-Agent"), "brackenhue-launcher-updater/0.2.1");
}

TEST_F(LauncherUpdateTest, InstallsBothSignatureFormsAndRestartsTheNewExecutable) {
  for (bool legacy : {false, true}) {
    // The first pass has already put 0.3.0 in place. Without the old bundle being written again,
    // the checks of the second pass would hold even if its install did nothing.
    testing::write_bundle(bundle_, "0.2.1", "#!/bin/sh\necho old\n");
    // The two passes use separate package names, so the second cannot be served the first one's
    // file.
    offer(publish(legacy ? "legacy.tar.gz" : "hashed.tar.gz",
                  bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\necho new\n"), legacy));
    restarted_.reset();
    // The answer is a text even after success, because the restart hook returns. It names what
    // became of the restart, and by then the new bundle is already in place.
    EXPECT_EQ(launcher_update_install(state_, setup_),
              "The launcher was updated but the test ends here. Open it again to use the new "
              "version");
    EXPECT_EQ(restarted_, bundle_ / "brackenhue");
    EXPECT_EQ(file_text(bundle_ / "brackenhue"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(file_text(bundle_ / "VERSION"), "0.3.0\n");
    // Nothing of the install is left beside the bundle.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(app_)) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"brackenhue-launcher"});
    // The feed is asked first and the package after it, so the last request is the download, with
    // an `Accept` header that differs from the feed's.
    auto package = server_.requests().back();
    EXPECT_EQ(package.header("Accept"), "application/octet-stream");
  }
}

// Each row breaks the install at a different step, from reading the signature to the final
// exchange. The same snapshot serves as the reference for all rows, so a row that left a trace
// would also fail those after it.
TEST_F(LauncherUpdateTest, EveryFailedInstallLeavesTheRunningBundleAsItWas) {
  const quarvelle::testing::Tree before = snapshot(app_);
  MinisignKey other;
  // The feed carries the whole minisign text in base64. The text is decoded, changed by `f` and
  // encoded again, so that the outer layer stays valid and only the change inside can cause the
  // refusal.
  auto edit_signature = [](const std::string& base64, const std::function<void(std::string&)>& f) {
    std::string text = quarvelle::base64_decode(base64).value();
    f(text);
    return quarvelle::base64_encode(text);
  };
  // The extra entries come after a complete bundle. The refusal is therefore due to the bad entry
  // and not to missing files, and it has to come even though good entries went before it.
  const auto hostile = [](std::vector<PackageEntry> more) {
    auto entries = bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n");
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  PackageEntry device{PackageEntry::Type::kCharDevice, "brackenhue-launcher/null", "", 0666};
  const std::string unpack = "The launcher update package cannot be unpacked: ";

  struct Case {
    std::string name;
    // A function and not a ready string, because some rows also change `setup_.options`. The loop
    // resets the options first and calls this afterwards.
    std::function<std::string()> feed_entry;  // also scripts the package
    // Compared as the beginning of the answer, so a row can stop where the text goes on with
    // something that differs from run to run, such as a key's id after the opening bracket.
    std::string error;
    std::string offered = "0.3.0";  // the feed's version
  };
  const std::vector<Case> cases = {
      {"a signature that is no minisign text",
       [&] { return entry(server_.url() + "/pkg/missing.tar.gz", "c2ln"); },
       "The launcher update's signature is not valid: a signature has 4 lines, this text 1"},
      {"package 404",
       [&] {
         // The signature is a real one, because a malformed one is refused before the download;
         // the row above shows this with a package that does not exist. With that step passed, the
         // unscripted path can answer its 404.
         std::string e = release("gone.tar.gz");
         return entry(server_.url() + "/pkg/none.tar.gz", signature_of(e));
       },
       "Download request failed with status: 404 Not Found"},
      {"another key",
       [&] {
         return publish("other.tar.gz",
                        bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n"), false,
                        &other);
       },
       "The launcher update was signed with another key ("},
      {"a changed package",
       [&] {
         // One zero byte is added after the package's own bytes. The signature is well formed and
         // from the right key, and the compressed stream in front is whole, so only the check over
         // the full content can notice.
         std::string e = release("changed.tar.gz");
         std::string tampered = file_text(tmp_.path() / "changed.tar.gz") + std::string(1, '\0');
         server_.script("/pkg/changed2.tar.gz", Reply::with_body(tampered));
         return entry(server_.url() + "/pkg/changed2.tar.gz", signature_of(e));
       },
       "The launcher update does not match its signature"},
      {"a changed trusted comment",
       [&] {
         std::string e = release("comment.tar.gz");
         // In minisign's format a second signature covers the first one and the trusted comment.
         // The search text is 18 characters long with its line break, so the `x` lands at the
         // start of the comment's value. The package itself still matches; only the second
         // signature fails.
         std::string sig = edit_signature(signature_of(e), [](std::string& t) {
           t.insert(t.find("\ntrusted comment: ") + 18, "x");
         });
         return entry(url_of(e), sig);
       },
       "The launcher update's trusted comment does not match its signature"},
      {"a changed key id",
       [&] {
         std::string e = release("keyid.tar.gz");
         std::string sig = edit_signature(signature_of(e), [](std::string& t) {
           // The second line of a minisign text is base64 of two algorithm bytes, eight bytes of
           // key id and the signature. Byte 2 is thus the first of the id, and flipping one bit
           // makes it another key's. The length stays the same, so the other lines are not
           // disturbed.
           size_t line = t.find('\n') + 1;
           size_t end = t.find('\n', line);
           std::string bytes = quarvelle::base64_decode(t.substr(line, end - line)).value();
           bytes[2] ^= 1;
           t.replace(line, end - line, quarvelle::base64_encode(bytes));
         });
         return entry(url_of(e), sig);
       },
       "The launcher update was signed with another key ("},
      {"a ../ entry",
       [&] {
         return publish("dotdot.tar.gz",
                        hostile({PackageEntry::file("brackenhue-launcher/../x", "x")}));
       },
       unpack + "`brackenhue-launcher/../x` is not a plain relative path"},
      {"an absolute path",
       [&] {
         return publish("abs.tar.gz", hostile({PackageEntry::file("/tmp/brackenhue-evil", "x")}));
       },
       unpack + "`/tmp/brackenhue-evil` is an absolute path"},
      {"a link out of the folder",
       [&] {
         // By name the target leads back to the bundle's own top folder, but it passes through the
         // parent to get there, and that is enough to be refused.
         return publish(
             "link.tar.gz",
             hostile({PackageEntry::link("brackenhue-launcher/l", "../brackenhue-launcher")}));
       },
       unpack + "the link `brackenhue-launcher/l` points outside the bundle"},
      {"a device node", [&] { return publish("dev.tar.gz", hostile({device})); },
       unpack + "`brackenhue-launcher/null` is not a file, a folder or a link"},
      {"no bundle inside",
       [&] { return publish("nobundle.tar.gz", {PackageEntry::file("top/readme", "x")}); },
       "The launcher update package does not hold a launcher bundle: brackenhue and VERSION "
       "must be in its top folder"},
      {"an oversized package, refused as its bytes arrive",
       [&] {
         // The server makes up 1 MiB, 256 times this limit, and does not announce it, so the count
         // has to be kept while the bytes arrive. The signature comes from another package, only
         // to pass the check of its form.
         setup_.options.max_package_bytes = 4096;
         Reply big;
         big.generated_size = 1 << 20;
         big.chunked = true;  // no announced length: only the bytes show it
         server_.script("/pkg/big.tar.gz", big);
         return entry(server_.url() + "/pkg/big.tar.gz", signature_of(release("small.tar.gz")));
       },
       "The launcher update package is larger than 4096 bytes"},
      // The feed is not signed: whoever can change it must not make an old
      // signed release pass for a new one.
      {"an old signed release offered as a newer version",
       [&] { return release("rollback.tar.gz", "0.2.0"); },
       "The launcher update was refused: its package holds version 0.2.0, not the offered 9.9.9",
       "9.9.9"},
      {"a package of another version than offered",
       [&] { return release("other-version.tar.gz", "0.3.1"); },
       "The launcher update was refused: its package holds version 0.3.1, not the offered 0.3.0"},
      {"a package whose VERSION holds no version",
       [&] { return release("no-version.tar.gz", "latest"); }, "The launcher update was refused: "},
      {"a trickling package, given up by the low-speed floor",
       [&] {
         // The floor's 60 s window passes within a few dozen bytes.
         setup_.options.clock = quarvelle::testkit::fast_clock();
         // Bytes keep arriving, so this is not a stall; the average speed is what ends the
         // download. The rule needs its full 60 s window, which the fast clock makes short.
         server_.script(
             "/pkg/trickle.tar.gz",
             Reply::with_body(std::string(400, 'x')).trickled(std::chrono::milliseconds(10)));
         return entry(server_.url() + "/pkg/trickle.tar.gz",
                      signature_of(release("trickled.tar.gz")));
       },
       "Could not download the launcher update: less than 4096 bytes per second arrived for 60 s"},
      {"the swap fails",
       [&] {
         // The hook answers an errno value. When it is called the package has been downloaded,
         // checked and unpacked, so this row covers the latest failure, where the work folder is
         // full and still has to go.
         setup_.options.exchange = [](const fs::path&, const fs::path&) { return EXDEV; };
         return release("swap.tar.gz");
       },
       "The new launcher could not be put in place: " + quarvelle::os_error_text(EXDEV)},
  };
  for (const Case& c : cases) {
    // Rows lower the size limit, swap the clock or replace the exchange, and none of that may
    // reach the next row. The reset also clears `work_notes`, which is why it is set again right
    // after.
    setup_.options = SelfUpdaterOptions{};
    setup_.options.work_notes = notes_;
    // `feed_entry` has to run after the reset, or the options it sets would be lost.
    offer(c.feed_entry(), c.offered);
    restarted_.reset();
    std::string answer = launcher_update_install(state_, setup_);
    EXPECT_EQ(answer.substr(0, c.error.size()), c.error) << c.name << ": " << answer;
    EXPECT_FALSE(restarted_) << c.name;
    // The snapshot covers the bundle's parent, so a work folder left beside the bundle fails the
    // comparison just as a changed file in it would.
    EXPECT_EQ(snapshot(app_), before) << c.name << "\n" << describe(snapshot(app_));
  }
}

// Calls the updater directly, because the command does not get this far: its check finds no update
// in a feed whose version is not newer. The install compares the versions again for itself and
// does not rely on its caller.
TEST_F(LauncherUpdateTest, TheInstallRefusesAVersionThatIsNotNewerBeforeAnyDownload) {
  const quarvelle::testing::Tree before = snapshot(app_);
  auto updater = SelfUpdater::build(setup_.endpoints, setup_.pubkey, "0.2.1", "test");
  ASSERT_TRUE(updater.ok()) << updater.error();
  // Covers the equal version as well as an older one, the edge of "not newer".
  for (const std::string version : {"0.2.1", "0.2.0"}) {
    // The package is valid, signed and ready to be served, so nothing but the version can be the
    // reason for the refusal.
    const std::string e = release("not-newer-" + version + ".tar.gz", version);
    OfferedUpdate update{quarvelle::SemVer::parse(version).value(), std::nullopt,
                         FeedPackage{url_of(e), signature_of(e)}};
    auto installed = updater->install(update, bundle_);
    ASSERT_FALSE(installed.ok()) << version;
    EXPECT_EQ(installed.error(), "The launcher update was refused: its version " + version +
                                     " is not newer than this launcher's 0.2.1");
  }
  EXPECT_EQ(server_.total_count(), 0u);
  EXPECT_EQ(snapshot(app_), before) << describe(snapshot(app_));
}

// The same text as the publisher's check (brackenhue-check) gives for such
// an address, so that a release with one is refused before it is signed.
TEST_F(LauncherUpdateTest, TheInstallRefusesAPackageAddressItCannotAskBeforeAnyDownload) {
  const quarvelle::testing::Tree before = snapshot(app_);
  auto updater = SelfUpdater::build(setup_.endpoints, setup_.pubkey, "0.2.1", "test");
  ASSERT_TRUE(updater.ok()) << updater.error();
  const std::string e = release("spaced.tar.gz");
  // One address has the right scheme but a raw space in it, the other is well formed but not for
  // the web. Both get the same text.
  for (const std::string& url :
       {server_.url() + "/pkg/a b.tar.gz", std::string("ftp://127.0.0.1/pkg/x.tar.gz")}) {
    // A newer version and a genuine signature leave the address as the only thing to refuse.
    OfferedUpdate update{quarvelle::SemVer::parse("0.3.0").value(), std::nullopt,
                         FeedPackage{url, signature_of(e)}};
    auto installed = updater->install(update, bundle_);
    ASSERT_FALSE(installed.ok()) << url;
    EXPECT_EQ(installed.error(),
              "The launcher update package address " + url + " is not a web address");
  }
  EXPECT_EQ(server_.total_count(), 0u);
  EXPECT_EQ(snapshot(app_), before) << describe(snapshot(app_));
}

// Once its signature has been checked nothing can change the package, not
// even a program of the player's own that writes to it (here through the
// descriptor's /proc entry, as any of the user's programs could): what is
// unpacked is what was signed.
TEST_F(LauncherUpdateTest, WhatIsUnpackedIsWhatTheSignatureWasCheckedOver) {
  offer(release("signed.tar.gz"));
  std::string tampered;  // how the writes ended
  // Runs between the signature check and the unpacking, with the descriptor of the very file that
  // is unpacked next.
  setup_.options.on_verified = [&](int package) {
    // On Linux, opening this entry opens the file again with an access mode of its own. A
    // descriptor that is merely read-only would therefore not keep a writer out.
    const std::string self = "/proc/self/fd/" + std::to_string(package);
    quarvelle::UniqueFd writer(::open(self.c_str(), O_WRONLY | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(::fstat(package, &st), 0);
    // Bytes in the middle of the compressed stream, and more at its end.
    const std::string junk(64, 'x');
    // The two writes are tried apart, because changing existing bytes and making the file longer
    // are different operations, and stopping one does not stop the other. A failed open counts as
    // refused for both.
    const bool wrote =
        writer.valid() && ::pwrite(writer.get(), junk.data(), junk.size(), st.st_size / 2) > 0;
    const bool grew =
        writer.valid() && ::pwrite(writer.get(), junk.data(), junk.size(), st.st_size) > 0;
    tampered = std::string(wrote ? "written" : "refused") + ", " + (grew ? "grown" : "refused");
  };
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "The launcher was updated but the test ends here. Open it again to use the new "
            "version");
  // Should the hook not run, or leave early at its assertion, this string would still be empty and
  // the comparison would fail, so the test cannot pass without having tried.
  EXPECT_EQ(tampered, "refused, refused");
  EXPECT_EQ(file_text(bundle_ / "brackenhue"), "#!/bin/sh\necho new\n");
}

TEST_F(LauncherUpdateTest, AnInstallRemovesLeftWorkFoldersAndKeepsOnesInUse) {
  // The name is built like a work folder's: a dot, the bundle's name, `.update-` and six
  // characters. The removal goes by names next to the bundle, so the fixture's folder name has to
  // appear in it.
  const fs::path stale = app_ / ".brackenhue-launcher.update-Ab12Cd";
  quarvelle::testing::put_file(stale / "package.tar.gz", "half a package");
  quarvelle::testing::put_file(stale / "bundle" / "brackenhue", "#!/bin/sh\n", 0755);
  fs::permissions(stale, fs::perms::owner_all);  // as mkdtemp makes it
  // Held, as another install's would be.
  auto live = WorkFolder::make(bundle_, notes_);
  ASSERT_TRUE(live.ok()) << live.error();
  offer(release("new.tar.gz"));
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "The launcher was updated but the test ends here. Open it again to use the new "
            "version");
  EXPECT_EQ(file_text(bundle_ / "VERSION"), "0.3.0\n");
  // The folder still held by `live` stays although its name has the same form as the stale one.
  // The install's own work folder is gone as well, or there would be three names.
  EXPECT_EQ(names_in(app_),
            (std::vector<std::string>{live->path().filename(), "brackenhue-launcher"}));
}

// At the start the removal runs on a thread of its own: the caller (the
// window's thread) has its answer while the removal is held before its
// first change, through the seam of fs_ops_testing.h.
TEST_F(LauncherUpdateTest, TheStartUpRemovalKeepsNoCallerWaiting) {
  const fs::path stale = app_ / ".brackenhue-launcher.update-Ab12Cd";
  for (int i = 0; i < 200; ++i) {
    quarvelle::testing::put_file(stale / "bundle" / ("f" + std::to_string(i)), "x");
  }
  fs::permissions(stale, fs::perms::owner_all);
  // Guards the two flags passed between the removal's thread and the test. `held` says that the
  // first change has been reached, `go` that it may be made.
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;  // guarded by mu
  bool go = false;    // guarded by mu
  // Only the first change is held; a caller that waits for the removal
  // itself would wait here, so the hold gives up after a while.
  quarvelle::testing::before_each_change([&] {
    std::unique_lock<std::mutex> lock(mu);
    // `exchange` gives the old value, so only the first call goes on to wait; later changes return
    // here at once.
    if (std::exchange(held, true)) return;
    changed.notify_all();
    // Waiting releases `mu`, which lets the test take it below while the removal is still held.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
  });
  // The limit is too large to be reached, so no crash is simulated, while the hook set above is
  // called before the changes.
  quarvelle::testing::arm_crash_after(INT64_MAX);  // only counts

  LeftoverRemoval removal;
  removal.start(setup_);
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits on the flag and not on the notification alone, so it also works when the removal got
    // there first. Had `start` done the removal itself, it would have come back only after the 60
    // s hold, and the folder checked next would be gone.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    EXPECT_TRUE(fs::exists(stale / "bundle"));  // returned with the removal held
    go = true;
    changed.notify_all();
  }
  // Comes before the hook is taken away, because the removal's thread may still be calling it and
  // it refers to locals of this test.
  removal.join();
  quarvelle::testing::disarm();
  quarvelle::testing::before_each_change(nullptr);
  EXPECT_EQ(names_in(app_), std::vector<std::string>{"brackenhue-launcher"});
}

// The removal's thread is the launcher's: asked to stop (the window
// closed) it ends before its next entry and is joined; what it throws ends
// it with a line on standard error, never the launcher.
TEST_F(LauncherUpdateTest, TheStartUpRemovalStopsWhenAskedAndNothingItThrowsEndsTheLauncher) {
  const fs::path stale = app_ / ".brackenhue-launcher.update-Ab12Cd";
  for (int i = 0; i < 20; ++i) {
    quarvelle::testing::put_file(stale / "bundle" / ("f" + std::to_string(i)), "x");
  }
  fs::permissions(stale, fs::perms::owner_all);
  {
    LeftoverRemoval removal;
    // Asked to stop on its own thread, at its first change (which is made).
    quarvelle::testing::before_each_change([&] { removal.ask_to_stop(); });
    quarvelle::testing::arm_crash_after(INT64_MAX);
    removal.start(setup_);
    removal.join();
    quarvelle::testing::disarm();
    quarvelle::testing::before_each_change(nullptr);
  }
  // The request to stop comes before the first change, which is still made: 20 files less one
  // leaves 19. A removal that ignored the request would leave none.
  EXPECT_EQ(snapshot(stale / "bundle").size(), 19u) << describe(snapshot(stale));

  ::testing::internal::CaptureStderr();
  {
    LeftoverRemoval removal;
    // The hook throws before the change is made, so this run removes nothing. An exception that
    // left the thread's function would end the whole process, and the test with it.
    quarvelle::testing::before_each_change([] { throw std::runtime_error("the disk is on fire"); });
    quarvelle::testing::arm_crash_after(INT64_MAX);
    removal.start(setup_);
    removal.join();
    quarvelle::testing::disarm();
    quarvelle::testing::before_each_change(nullptr);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "The launcher could not remove its old update folders: the disk is on fire\n");
  // The next start goes on where it ended.
  LeftoverRemoval again;
  // The hook is gone and the earlier stop belonged to another object, so this one removes the
  // remaining files and then the folder.
  again.start(setup_);
  again.join();
  EXPECT_EQ(names_in(app_), std::vector<std::string>{"brackenhue-launcher"});
}

// Where others may rename entries beside the bundle, a second user gives
// the player's own folder the bundle's name just before the exchange (the
// bundle itself moved aside): the exchange would take that folder into the
// work folder, to be removed with it. The install puts it back and fails;
// when the user renames once more before that, the work folder holds
// another folder of the player's and is kept, also by later clean-ups.
TEST_F(LauncherUpdateTest, AFolderRenamedToTheBundlesNameDuringTheExchangeIsNotRemoved) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);  // the other user may pass
  // Renaming an entry needs write permission on the folder that holds it, not on the entry. Open
  // to all and without the sticky bit, this folder lets any user rename what the player owns.
  ASSERT_EQ(chmod(app_.c_str(), 0777), 0);
  // With 1 the other user renames before the exchange only, with 2 also before the exchange that
  // undoes it.
  for (int renames : {1, 2}) {
    SCOPED_TRACE(renames);
    offer(release("new" + std::to_string(renames) + ".tar.gz"));
    // Each pass starts from an empty folder, since the last one left renamed bundles and diaries
    // in it. The mode has to be set again because the folder is created anew. The published
    // package lies elsewhere and survives this.
    fs::remove_all(app_);
    testing::write_bundle(bundle_, "0.2.1", "#!/bin/sh\necho old\n");
    ASSERT_EQ(chmod(app_.c_str(), 0777), 0);
    const std::vector<fs::path> diaries = {app_ / "diary1", app_ / "diary2"};
    for (const fs::path& diary : diaries) {
      quarvelle::testing::put_file(diary / "entry", diary.filename().string());
      // Closed to the other user, who can still rename the folder though not read it. The file
      // inside holds the diary's name, so the checks can tell which one ended up where.
      ASSERT_EQ(chmod(diary.c_str(), 0700), 0);
    }
    int calls = 0;
    std::string renamed;
    // Before the exchange (and before its undo): whatever the bundle's
    // name holds goes aside, and a diary takes the name.
    setup_.options.exchange = [&](const fs::path& a, const fs::path& b) {
      // `calls` counts the exchanges: 0 is the swap itself, 1 its undo. After a failed or skipped
      // rename `renamed` is no longer empty, and nothing more is tried.
      if (calls < renames && renamed.empty()) {
        const int n = calls;
        quarvelle::testing::UserEnd end = quarvelle::testing::run_as_user(65534, [&] {
          const fs::path aside = app_ / ("aside" + std::to_string(n + 1));
          // On the first call the old bundle becomes `aside1` and `diary1` takes its name. On the
          // second the new bundle, by then under that name, becomes `aside2` and `diary2` takes
          // its place.
          if (rename(bundle_.c_str(), aside.c_str()) != 0 ||
              rename(diaries[n].c_str(), bundle_.c_str()) != 0) {
            return std::string(std::strerror(errno));
          }
          return std::string();
        });
        renamed = end.ran ? end.text : "skipped: " + end.text;
      }
      ++calls;
      // The real exchange follows the renames, so it acts on whatever holds the name by now, just
      // as it would if another program had been quicker.
      return exchange_paths(a, b);
    };
    restarted_.reset();
    const std::string answer = launcher_update_install(state_, setup_);
    // Acting as another user needs rights that the test may not have. Without them no rename took
    // place, and the checks below would have nothing to show.
    if (renamed.rfind("skipped: ", 0) == 0) GTEST_SKIP() << "a second user is needed: " << renamed;
    ASSERT_EQ(renamed, "");
    EXPECT_EQ(answer, "The new launcher could not be put in place: " + bundle_.string() +
                          " was replaced by another program during the update");
    EXPECT_FALSE(restarted_);
    EXPECT_EQ(file_text(app_ / "aside1" / "VERSION"), "0.2.1\n");
    // In both passes the undo brings `diary1` back out of the work folder. With two renames it
    // takes `diary2` in by the same step, as the name held that folder at the moment.
    EXPECT_EQ(file_text(bundle_ / "entry"), "diary1");
    if (renames == 2) {
      // The new bundle went aside; the work folder holds diary2.
      EXPECT_EQ(file_text(app_ / "aside2" / "VERSION"), "0.3.0\n");
      fs::path kept;
      for (const std::string& name : names_in(app_)) {
        if (name.rfind(".brackenhue-launcher.update-", 0) == 0) kept = app_ / name / "bundle";
      }
      EXPECT_EQ(file_text(kept / "entry"), "diary2");
      // The install that made this work folder has ended, so by its name it looks like a leftover.
      // It still has to be kept, and the count of 0 says that nothing was removed.
      EXPECT_EQ(remove_stale_work_folders(bundle_, notes_), 0u);
      EXPECT_EQ(file_text(kept / "entry"), "diary2");
    } else {
      EXPECT_EQ(names_in(app_),
                (std::vector<std::string>{"aside1", "brackenhue-launcher", "diary2"}));
    }
  }
}

TEST_F(LauncherUpdateTest, AStoppedInstallRemovesItsWorkFolderAndLaterOnesAreRefused) {
  const quarvelle::testing::Tree before = snapshot(app_);
  offer(release("new.tar.gz"));
  // The launcher closes once the package's signature has been checked.
  setup_.options.on_verified = [this](int) { setup_.installs->stop(); };
  EXPECT_EQ(launcher_update_install(state_, setup_), kInstallStoppedText);
  // Waiting for no time at all succeeds only if no install counts as running any more, so the
  // stopped one has signed off before it returned.
  EXPECT_TRUE(setup_.installs->wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(snapshot(app_), before) << describe(snapshot(app_));
  EXPECT_FALSE(restarted_);

  const size_t requests = server_.total_count();
  // The stop is lasting: a later install gets the same text, and the unchanged count shows that it
  // did not even ask for the feed.
  EXPECT_EQ(launcher_update_install(state_, setup_), kInstallStoppedText);
  EXPECT_EQ(server_.total_count(), requests);
}

TEST_F(LauncherUpdateTest, AnHttpsAddressIsFollowedOnlyToAnotherHttpsAddress) {
  testing::TlsTestServer tls;
  // The test server's certificate has to be trusted first; otherwise the connection would fail
  // before any redirect was seen.
  setup_.options.ca_file = tls.certificate();
  const quarvelle::testing::Tree before = snapshot(app_);
  // Over plain HTTP: a good feed and a good package.
  const std::string package = release("new.tar.gz");
  // Everything on the plain server is in order, so a redirect that was followed would succeed.
  // That makes the refusals and the count of 0 further down prove the rule and not some other
  // fault.
  offer(package);
  const std::string plain_feed = server_.url() + kFeedPath;
  const std::string refused = ", which is not an https:// address";

  setup_.endpoints = {tls.url() + kFeedPath};
  tls.redirect(kFeedPath, plain_feed);
  EXPECT_EQ(check(), "error: Could not reach the launcher update feed at " + tls.url() + kFeedPath +
                         ": the server redirected it to " + plain_feed + refused);
  // The other half of the rule: a redirect that stays on HTTPS is followed, and the feed at its
  // end is used.
  tls.redirect(kFeedPath, tls.url() + "/moved.json");
  tls.serve("/moved.json", feed(entry(tls.url() + "/pkg/new.tar.gz", signature_of(package))));
  EXPECT_EQ(check(), R"({"version":"0.3.0","notes":"Faster start"})");

  // The feed over HTTPS sends the package on to plain HTTP.
  tls.redirect("/pkg/new.tar.gz", url_of(package));
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "Could not download the launcher update: the server redirected it to " +
                url_of(package) + refused);
  EXPECT_EQ(snapshot(app_), before) << describe(snapshot(app_));
  EXPECT_EQ(server_.total_count(), 0u);  // nothing was fetched over plain HTTP

  // Replaces the redirect with the package itself. The feed and the signature are the same as
  // before, so the redirect was the only reason for the last refusal.
  tls.serve("/pkg/new.tar.gz", file_text(tmp_.path() / "new.tar.gz"));
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "The launcher was updated but the test ends here. Open it again to use the new "
            "version");
  EXPECT_EQ(file_text(bundle_ / "VERSION"), "0.3.0\n");
}

// What the feed and its servers send is shown cut to a few dozen bytes and
// escaped, and a refusal names the package, not the work folder it was
// unpacked in (removed by the time the text is read).
TEST_F(LauncherUpdateTest, TheTextsShowOutsideValuesShort) {
  const std::string cut = "...";
  // 204 characters in all, under the limit of 256 bytes for a version, so it is accepted as an
  // offer and gets as far as the comparison with the package. The message shows the first 64
  // characters and the cut mark.
  const std::string long_version = std::string(200, '9') + ".0.0";
  offer(release("old.tar.gz", "0.3.0"), long_version);
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "The launcher update was refused: its package holds version 0.3.0, not the offered " +
                std::string(64, '9') + cut);
  // A version no install would take is no offer, and never reaches the
  // page whole.
  offer(release("huge.tar.gz", "0.3.0"), std::string(1000000, '9') + ".0.0");
  // The body stays below the 1 MiB limit for a feed, 1048576 bytes, so it is read and parsed. It
  // is the limit on the version's length that refuses it.
  EXPECT_EQ(check(), "error: The launcher update feed is not valid: version `" +
                         std::string(64, '9') + cut + "`: longer than 256 bytes");

  // libcurl's text names the host a redirect led to.
  const std::string host = std::string(59, 'a') + "." + std::string(59, 'b') + "." +
                           std::string(59, 'c') + "." + std::string(51, 'd') + ".invalid";
  // The host is 239 characters long with no label over 63, so it is a legal name, and names under
  // `.invalid` are reserved not to resolve. The error therefore comes from the lookup and carries
  // the long name.
  server_.script(kFeedPath, Reply::with_status(302).header("Location", "http://" + host + "/x"));
  const std::string reached = check();
  const std::string failed =
      "error: Could not reach the launcher update feed at " + server_.url() + kFeedPath + ": ";
  ASSERT_EQ(reached.substr(0, failed.size()), failed) << reached;
  // Only the bound and the cut mark are checked, as the wording in between is the library's own.
  EXPECT_LE(reached.size() - failed.size(), quarvelle::kShownMessageBytes + cut.size()) << reached;
  EXPECT_EQ(reached.substr(reached.size() - cut.size()), cut) << reached;

  // The version carries a terminal control sequence. The package is signed and its content is
  // genuine, but the raw escape byte must not reach the text; it is named as `0x1b` instead.
  const std::string odd = release("odd.tar.gz", "0.3.0\x1b[2J");
  offer(odd);
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "The launcher update was refused: VERSION in the package " + url_of(odd) +
                " does not hold a launcher version: unexpected character 0x1b in patch number");

  testing::TlsTestServer tls;
  setup_.options.ca_file = tls.certificate();
  setup_.endpoints = {tls.url() + kFeedPath};
  // The address a redirect names is chosen by the server, so it is cut to 64 characters like the
  // version above.
  const std::string far = server_.url() + "/" + std::string(60000, 'a');
  tls.redirect(kFeedPath, far);
  EXPECT_EQ(check(), "error: Could not reach the launcher update feed at " + tls.url() + kFeedPath +
                         ": the server redirected it to " + far.substr(0, 64) + cut +
                         ", which is not an https:// address");
  EXPECT_EQ(names_in(app_), std::vector<std::string>{"brackenhue-launcher"});
}

TEST_F(LauncherUpdateTest, ClosingDuringTheDownloadStopsTheInstallAndRemovesItsWorkFolder) {
  const quarvelle::testing::Tree before = snapshot(app_);
  // Only the file and its signature are used from this release; the feed points to another path
  // that serves the same bytes slowly.
  const std::string signed_entry = release("new.tar.gz");
  // The server sends the package's first bytes and then holds it.
  Reply held = Reply::with_body(file_text(tmp_.path() / "new.tar.gz"));
  // A few bytes arrive before the pause, so the install is in the middle of its download and not
  // still waiting for a reply.
  held.stall_after = 16;
  held.stall_for = std::chrono::seconds(60);
  server_.script("/pkg/held.tar.gz", held);
  offer(entry(server_.url() + "/pkg/held.tar.gz", signature_of(signed_entry)));
  // Only the stop may end this download.
  setup_.options.stall_timeout = std::chrono::minutes(10);

  std::string answer;
  // Runs on its own thread because the call blocks in the download. `answer` is written there and
  // read only after the `join`.
  std::thread install([&] { answer = launcher_update_install(state_, setup_); });
  // Once the server has the request, the install waits in its download.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls with a time limit, so that an install which fails early ends the test with a failure and
  // not in an endless wait.
  while (server_.count("/pkg/held.tar.gz") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.count("/pkg/held.tar.gz"), 1u);
  EXPECT_EQ(names_in(app_).size(), 2u);  // the bundle and the install's work folder

  // What the launcher does when its window closes.
  setup_.installs->stop();
  // 30 s is half of the server's 60 s hold, so a wait that succeeds shows that the stop ended the
  // download and not the server.
  EXPECT_TRUE(setup_.installs->wait(std::chrono::seconds(30)));
  install.join();
  EXPECT_EQ(answer, kInstallStoppedText);
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(snapshot(app_), before) << describe(snapshot(app_));
}

TEST_F(LauncherUpdateTest, InstallRefusesBeforeAnyRequest) {
  // Stands for a launcher opened straight from a mounted disk image. The path alone decides, so it
  // need not exist.
  setup_.executable_path = [] {
    return std::optional<fs::path>("/Volumes/brackenhue/brackenhue Launcher.app/Contents/MacOS/x");
  };
  EXPECT_EQ(launcher_update_install(state_, setup_),
            "Move brackenhue Launcher to the Applications folder and open it from there: macOS "
            "runs it from a read-only copy here, so it cannot update itself.");
  // `try_start_job` gives a value when it refuses, so an empty result means that the job now runs
  // and blocks the install.
  ASSERT_FALSE(state_.try_start_job(JobKind::kVerify));
  EXPECT_EQ(launcher_update_install(state_, setup_), "Wait for the current task to finish");
  EXPECT_EQ(server_.total_count(), 0u);
  // Frees the slot again; the last install would otherwise be refused for the same reason and not
  // reach the feed.
  state_.clear_running_job();

  setup_.executable_path = [this] { return std::optional<fs::path>(bundle_ / "brackenhue"); };
  server_.script(kFeedPath, Reply::with_status(204));
  // With both obstacles gone the same call does ask the feed, which shows that the refusals above
  // left nothing behind.
  EXPECT_EQ(launcher_update_install(state_, setup_), "No launcher update");
}

}  // namespace
}  // namespace launcher
