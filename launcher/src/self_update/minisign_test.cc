// Signatures made by Debian's minisign at test time, checked by our reader
// and verifier: both signature forms accepted, every kind of tampering
// refused with its own text.
#include "launcher/src/self_update/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/src/self_update/testing/update_kit.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::put_file;
using quarvelle::testing::TempDir;
using testing::MinisignKey;

// Decodes a Base64 text, lets `edit` change its lines, encodes it again.
std::string edit_lines(const std::string& base64_text,
                       const std::function<void(std::vector<std::string>&)>& edit) {
  // value() presumes valid Base64, so this helper is meant for texts that a MinisignKey produced.
  std::string text = quarvelle::base64_decode(base64_text).value();
  std::vector<std::string> lines;
  size_t start = 0;
  // Only pieces ended by a line feed are kept; a last piece without one would be dropped.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  edit(lines);
  std::string out;
  // Every line gets its line feed back and the outer Base64 is made anew, so the reader gets as
  // far as the edited line instead of failing on the encoding around it.
  for (const std::string& l : lines) out += l + "\n";
  return quarvelle::base64_encode(out);
}

// The signature line's bytes with `edit` applied.
std::string edit_signature_line(const std::string& sig,
                                const std::function<void(std::string&)>& edit) {
  // In the decoded bytes, 0 and 1 are the algorithm, 2 to 9 the key id and the rest the signature.
  // An edit that keeps the length passes the reader's size check.
  return edit_lines(sig, [&](std::vector<std::string>& lines) {
    std::string bytes = quarvelle::base64_decode(lines[1]).value();
    edit(bytes);
    lines[1] = quarvelle::base64_encode(bytes);
  });
}

// Gives each test its own folder, package file and key. tmp_ is declared ahead of the others, so
// it exists before the constructor body builds a path in it.
class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() {
    package_ = tmp_.path() / "package.tar.gz";
    put_file(package_, "the launcher bundle, compressed\n");
  }

  // The verdict on `signature` of the package's current bytes with `key`.
  std::string verdict(const MinisignKey& key, const std::string& signature) {
    // Runs the whole path from both texts on each call, so a reader's refusal and a verifier's
    // refusal come back through the same string.
    auto pub = read_minisign_public_key(key.pubkey());
    if (!pub.ok()) return pub.error();
    auto sig = read_minisign_signature(signature);
    if (!sig.ok()) return sig.error();
    // The file is read at this moment, not when it was signed, so a test can change the package
    // between signing and asking.
    auto ok = verify_minisign(*pub, *sig, quarvelle::testing::file_text(package_));
    return ok.ok() ? "ok" : ok.error();
  }

  TempDir tmp_;
  fs::path package_;
  MinisignKey key_;
};

TEST_F(MinisignTest, AcceptsBothFormsMinisignWrites) {
  EXPECT_EQ(verdict(key_, key_.sign(package_)), "ok");
  EXPECT_EQ(verdict(key_, key_.sign(package_, /*legacy=*/true)), "ok");
  auto prehashed = read_minisign_signature(key_.sign(package_));
  auto legacy = read_minisign_signature(key_.sign(package_, true));
  // Stops the test here if either read failed, as the lines below look inside both results. The
  // flags are checked because "ok" alone would not tell which form was verified.
  ASSERT_TRUE(prehashed.ok() && legacy.ok());
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
}

TEST_F(MinisignTest, RefusesEveryKindOfTampering) {
  MinisignKey other;
  const std::string good = key_.sign(package_);
  const std::string other_id =
      minisign_key_id_text(read_minisign_signature(other.sign(package_))->key_id);
  const std::string our_id = minisign_key_id_text(read_minisign_signature(good)->key_id);
  // The signer's id comes first in the text and the configured key's second. Both forms give the
  // same answer because the ids are compared before the form is looked at.
  EXPECT_EQ(
      verdict(key_, other.sign(package_)),
      "The launcher update was signed with another key (" + other_id + ", not " + our_id + ")");
  EXPECT_EQ(
      verdict(key_, other.sign(package_, true)),
      "The launcher update was signed with another key (" + other_id + ", not " + our_id + ")");

  // A forged key id over another key's signature gets as far as the maths.
  std::string forged = edit_signature_line(other.sign(package_), [&](std::string& bytes) {
    // `auto` copies the id out of a temporary that is gone after this statement. The 8 bytes land
    // at offset 2, just behind the algorithm, and leave the signature bytes alone.
    auto ours = read_minisign_signature(good)->key_id;
    std::copy(ours.begin(), ours.end(), bytes.begin() + 2);
  });
  EXPECT_EQ(verdict(key_, forged), "The launcher update does not match its signature");

  // The prefix is kept so that the reader accepts the text, and the package signature still holds;
  // only the second signature can refuse it.
  std::string comment = edit_lines(good, [](std::vector<std::string>& lines) {
    lines[2] = "trusted comment: timestamp:1\tfile:brackenhue-launcher-9.9.9.tar.gz";
  });
  EXPECT_EQ(verdict(key_, comment),
            "The launcher update's trusted comment does not match its signature");

  // The prehashed form switched to the legacy one: the same 64 bytes no
  // longer cover what they claim to.
  std::string form = edit_signature_line(good, [](std::string& bytes) { bytes[1] = 'd'; });
  // "ED" has become "Ed", so the signature made over the hash is now checked against the package
  // bytes.
  EXPECT_EQ(verdict(key_, form), "The launcher update does not match its signature");

  // Both signatures must be made before the file is rewritten; made afterwards they would match
  // the new bytes.
  std::string legacy = key_.sign(package_, true);
  put_file(package_, "the launcher bundle, compressed and changed\n");
  EXPECT_EQ(verdict(key_, good), "The launcher update does not match its signature");
  EXPECT_EQ(verdict(key_, legacy), "The launcher update does not match its signature");
}

TEST(MinisignReaders, RefuseMalformedTexts) {
  MinisignKey key;
  TempDir tmp;
  put_file(tmp.path() / "f", "x");
  const std::string sig = key.sign(tmp.path() / "f");
  const std::string pub = key.pubkey();
  // The key's counterpart of edit_signature_line: the edit sees the decoded 42 bytes.
  auto key_line = [&](const std::function<void(std::string&)>& edit) {
    return edit_lines(pub, [&](std::vector<std::string>& lines) {
      std::string bytes = quarvelle::base64_decode(lines[1]).value();
      edit(bytes);
      lines[1] = quarvelle::base64_encode(bytes);
    });
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string bad_key = "The launcher update key is not valid: ";
  // Each refusal trips one step. In "RWQ*" the star is character 42 at offset 3, and dropping one
  // byte leaves 41 of 42. The overlong text has 16388 characters, still a multiple of four, so its
  // length is the only thing wrong with it.
  const std::vector<Case> keys = {
      {"as minisign writes it", pub, ""},
      {"algorithm ED", key_line([](std::string& b) { b[1] = 'D'; }), ""},
      {"empty", "", bad_key + "a public key has 2 lines, this text 0"},
      {"not Base64", "RWQ*", bad_key + "not Base64 (Invalid symbol 42, offset 3.)"},
      {"one line", quarvelle::base64_encode("untrusted comment: x\n"),
       bad_key + "a public key has 2 lines, this text 1"},
      {"short key line", key_line([](std::string& b) { b.pop_back(); }),
       bad_key + "the key line holds 41 bytes, not 42"},
      {"other algorithm", key_line([](std::string& b) { b[0] = 'R'; }),
       bad_key + "not an Ed25519 key"},
      {"too long", std::string(kMaxMinisignText + 4, 'A'),
       bad_key + "longer than 16384 characters"},
  };
  // Whole messages are compared, with an empty one standing for acceptance; the case name is
  // printed on a mismatch.
  for (const Case& c : keys) {
    auto read = read_minisign_public_key(c.text);
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.name;
  }

  const std::string bad_sig = "The launcher update's signature is not valid: ";
  // The cases follow the order of the reader's checks: line count, algorithm, prefix, then the
  // size of the last line. Each leaves the earlier checks satisfied, so the expected text shows
  // which one refused.
  const std::vector<Case> sigs = {
      {"as minisign writes it", sig, ""},
      {"three lines", edit_lines(sig, [](auto& l) { l.pop_back(); }),
       bad_sig + "a signature has 4 lines, this text 3"},
      {"unknown algorithm", edit_signature_line(sig, [](std::string& b) { b[0] = 'X'; }),
       bad_sig + "unknown signature algorithm"},
      {"no trusted comment prefix", edit_lines(sig, [](auto& l) { l[2] = "comment: x"; }),
       bad_sig + "the third line does not start with \"trusted comment: \""},
      {"short global signature",
       edit_lines(sig, [](auto& l) { l[3] = quarvelle::base64_encode(std::string(63, 'x')); }),
       bad_sig + "the trusted comment's signature holds 63 bytes, not 64"},
  };
  for (const Case& c : sigs) {
    auto read = read_minisign_signature(c.text);
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace launcher
