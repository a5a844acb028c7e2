/*
 * Turns the two configured Base64 texts into plain structs and checks a package against them. Both
 * readers take the same path: bound and decode the outer text, split it into lines, decode the
 * line that carries the bytes, then cut it at fixed offsets. The first step that fails ends the
 * read, and its reason is put behind the reader's own opening words. The exact lengths are settled
 * while reading, so verify_minisign must be given structs that came from the readers. Nothing is
 * shared between calls.
 */
#include "launcher/src/self_update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "quarvelle/src/keys/base64.h"
#include "quarvelle/src/keys/openssl_ptr.h"

namespace launcher {
namespace {

using quarvelle::unexpected;

constexpr size_t kAlgorithmBytes = 2;
constexpr size_t kKeyIdBytes = 8;
// 2 + 8 + 32 = 42 bytes; the key itself starts at offset 10.
constexpr size_t kPublicKeyBytes = kAlgorithmBytes + kKeyIdBytes + quarvelle::kEd25519KeyBytes;
// 2 + 8 + 64 = 74 bytes; the signature starts at the same offset 10.
constexpr size_t kSignatureBytes =
    kAlgorithmBytes + kKeyIdBytes + quarvelle::kEd25519SignatureBytes;
// The closing space belongs to the prefix, so it is not part of the text that gets signed.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kBlake2b512Bytes = 64;

// The lines of a decoded text: split at line feeds, a carriage return
// before one dropped, an empty last piece (the final line feed) not
// counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces are views into `text`, so the caller must keep that buffer alive while it uses
  // them.
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line, which counts.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The decoded Base64 text, bounded before decoding.
quarvelle::Expected<std::string, std::string> decode_text(std::string_view base64_text) {
  if (base64_text.size() > kMaxMinisignText) {
    return unexpected("longer than " + std::to_string(kMaxMinisignText) + " characters");
  }
  auto text = quarvelle::base64_decode(base64_text);
  if (!text.ok()) return unexpected("not Base64 (" + text.error() + ")");
  return std::move(text).value();
}

// One Base64 line holding exactly `size` bytes.
quarvelle::Expected<std::string, std::string> decode_line(std::string_view line,
                                                          std::string_view what, size_t size) {
  auto bytes = quarvelle::base64_decode(line);
  if (!bytes.ok()) return unexpected(std::string(what) + " is not Base64 (" + bytes.error() + ")");
  // Callers index and cut the result at fixed offsets without looking at its length again; this
  // check is what allows that.
  if (bytes->size() != size) {
    return unexpected(std::string(what) + " holds " + std::to_string(bytes->size()) +
                      " bytes, not " + std::to_string(size));
  }
  return std::move(bytes).value();
}

// Needs at least 10 bytes: the id is bytes 2 to 9, in a key line and a signature line alike.
MinisignKeyId key_id_at(std::string_view bytes) {
  MinisignKeyId id{};
  std::copy_n(bytes.begin() + kAlgorithmBytes, kKeyIdBytes, id.begin());
  return id;
}

// Nothing when OpenSSL cannot hash (out of memory).
std::optional<std::string> blake2b512(std::string_view message) {
  quarvelle::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The calls run in order and stop at the first failure, so `len` is compared only after the
  // final step has set it.
  if (EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != kBlake2b512Bytes) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

quarvelle::Expected<MinisignPublicKey, std::string> read_minisign_public_key(
    std::string_view base64_text) {
  auto fail = [](const std::string& why) {
    return unexpected("The launcher update key is not valid: " + why);
  };
  auto text = decode_text(base64_text);
  if (!text.ok()) return fail(text.error());
  // `text` stays a named local because the lines point into it. The first line is counted but its
  // content is not looked at.
  std::vector<std::string_view> lines = lines_of(*text);
  if (lines.size() != 2) {
    return fail("a public key has 2 lines, this text " + std::to_string(lines.size()));
  }
  auto bytes = decode_line(lines[1], "the key line", kPublicKeyBytes);
  if (!bytes.ok()) return fail(bytes.error());
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return fail("not an Ed25519 key");
  }
  auto key = quarvelle::decode_ed25519_public_key(
      std::string_view(*bytes).substr(kAlgorithmBytes + kKeyIdBytes));
  if (!key.ok()) return fail(key.error());
  return MinisignPublicKey{key_id_at(*bytes), std::move(key).value()};
}

quarvelle::Expected<MinisignSignature, std::string> read_minisign_signature(
    std::string_view base64_text) {
  auto fail = [](const std::string& why) {
    return unexpected("The launcher update's signature is not valid: " + why);
  };
  auto text = decode_text(base64_text);
  if (!text.ok()) return fail(text.error());
  std::vector<std::string_view> lines = lines_of(*text);
  if (lines.size() != 4) {
    return fail("a signature has 4 lines, this text " + std::to_string(lines.size()));
  }
  auto bytes = decode_line(lines[1], "the signature line", kSignatureBytes);
  if (!bytes.ok()) return fail(bytes.error());
  MinisignSignature sig;
  // Here the case of the second letter decides the form, unlike in a key, where both are taken.
  std::string_view algorithm = std::string_view(*bytes).substr(0, kAlgorithmBytes);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("unknown signature algorithm");
  }
  sig.key_id = key_id_at(*bytes);
  sig.signature = bytes->substr(kAlgorithmBytes + kKeyIdBytes);
  // substr clamps to a shorter line, which then simply compares unequal. Past this check the line
  // has at least 17 characters, so the cut below cannot throw; a line of just the prefix gives an
  // empty comment.
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return fail("the third line does not start with \"trusted comment: \"");
  }
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global =
      decode_line(lines[3], "the trusted comment's signature", quarvelle::kEd25519SignatureBytes);
  if (!global.ok()) return fail(global.error());
  sig.global_signature = std::move(global).value();
  return sig;
}

quarvelle::Expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature,
                                                       std::string_view message) {
  // Neither signature covers the id, so a match only shows that the right key is being tried. The
  // proof comes from the checks below.
  if (signature.key_id != key.key_id) {
    return unexpected("The launcher update was signed with another key (" +
                      minisign_key_id_text(signature.key_id) + ", not " +
                      minisign_key_id_text(key.key_id) + ")");
  }
  bool ok = false;
  if (signature.prehashed) {
    std::optional<std::string> digest = blake2b512(message);
    if (!digest) return unexpected(std::string("The launcher update could not be hashed"));
    ok = quarvelle::verify_ed25519(key.key, *digest, signature.signature);
  } else {
    ok = quarvelle::verify_ed25519(key.key, message, signature.signature);
  }
  if (!ok) return unexpected(std::string("The launcher update does not match its signature"));
  // The text follows the 64 raw signature bytes with no separator: "timestamp:1" makes a 75-byte
  // message. This ties the comment to this one signature, so a comment taken from another package
  // fails.
  if (!quarvelle::verify_ed25519(key.key, signature.signature + signature.trusted_comment,
                                 signature.global_signature)) {
    return unexpected(
        std::string("The launcher update's trusted comment does not match its signature"));
  }
  return {};
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The decrement sits in the condition, so the unsigned index runs from 7 to 0 without wrapping.
  // Bytes 01 00 00 00 00 00 00 AB print as "AB00000000000001".
  for (size_t i = id.size(); i-- > 0;) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

}  // namespace launcher
