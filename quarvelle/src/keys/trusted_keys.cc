/*
 * Turns the JSON text of a key file into a map of decoded keys, or into one line saying what is
 * wrong. read_key_file does the work once and reports a structured KeyFileFault; the two public
 * parsers differ only in how they word it. parse_built_in_trusted_keys chooses between them by
 * whether a source name is given, and load_trusted_keys ends the process on failure. Reading stops
 * at the first fault, so a caller gets the full set of keys or none.
 */
#include "quarvelle/src/keys/trusted_keys.h"

#include <cstdio>
#include <cstdlib>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/record.h"
#include "quarvelle/src/keys/base64.h"

namespace quarvelle {
namespace {

struct KeyFile {
  // Key id to base64 text, as read and not yet checked. Iteration is in id order, so with several
  // bad keys the lowest id is the one reported.
  std::map<std::string, std::string> keys;
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of white space only gives an empty view; without this, substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decodes in stages: white space, base64, length, curve point. Each error gets the "public key: "
// prefix here, so callers add only the file or the id.
Expected<Ed25519PublicKey, UpdateError> decode_key(std::string_view text) {
  auto bytes = base64_decode(trim(text));
  if (!bytes.ok()) return UpdateError::malformed("public key: " + bytes.error());
  if (bytes->size() != kEd25519KeyBytes) return UpdateError::malformed("public key: not 32 bytes");
  auto key = decode_ed25519_public_key(*bytes);
  if (!key.ok()) return UpdateError::malformed("public key: " + key.error());
  return std::move(key).value();
}

}  // namespace

// A specialization must sit in an enclosing namespace of the template, so the unnamed namespace is
// closed around it and reopened after.
template <>
struct JsonRecord<KeyFile> {
  static constexpr std::string_view kName = "File";
  static constexpr auto kFields = std::make_tuple(json_field("keys", &KeyFile::keys));
};

namespace {

// What is wrong with a key file, for either form of the message.
struct KeyFileFault {
  enum class Kind { kUnreadable, kBadKey, kWrongId } kind;
  std::string reader_error;  // kUnreadable: the JSON reader's message
  std::string id;            // kBadKey, kWrongId: the member's name
  UpdateError key_error;     // kBadKey
  std::string actual;        // kWrongId: the key's own id
};

Expected<TrustedKeys, KeyFileFault> read_key_file(std::string_view text) {
  using Kind = KeyFileFault::Kind;
  auto file = read_record<KeyFile>(text);
  if (!file.ok())
    return unexpected(KeyFileFault{Kind::kUnreadable, file.error().message, {}, {}, {}});
  TrustedKeys keys;
  for (const auto& [id, value] : file->keys) {
    auto key = decode_key(value);
    if (!key.ok()) return unexpected(KeyFileFault{Kind::kBadKey, {}, id, key.error(), {}});
    // The id is computed again from the decoded key, so the name in the file is a claim to check,
    // not an input to rely on.
    std::string actual = key_id(
        std::string_view(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size()));
    // Compares bytes exactly: an upper-case, shortened or lengthened id fails even when its digits
    // otherwise agree.
    if (actual != id) return unexpected(KeyFileFault{Kind::kWrongId, {}, id, {}, actual});
    keys.emplace(id, std::move(key).value());
  }
  return keys;
}

std::string wrong_id_text(const KeyFileFault& f) {
  return "key id " + shown_value(f.id) + " does not match its key: " + shown_value(f.id) +
         " != " + f.actual;
}

}  // namespace

Expected<TrustedKeys, std::string> parse_trusted_keys(std::string_view text) {
  auto keys = read_key_file(text);
  if (keys.ok()) return std::move(keys).value();
  const KeyFileFault& f = keys.error();
  switch (f.kind) {
    case KeyFileFault::Kind::kUnreadable:
      return unexpected("keys/trusted.json parses: " + f.reader_error);
    case KeyFileFault::Kind::kBadKey:
      // Uses debug(), which wraps the text as in Malformed("public key: not 32 bytes"); the
      // named-file form uses message() and has no wrapper.
      return unexpected("keys/trusted.json holds valid ed25519 keys: " + f.key_error.debug());
    case KeyFileFault::Kind::kWrongId:
      break;
  }
  return unexpected("keys/trusted.json: " + wrong_id_text(f));
}

Expected<TrustedKeys, std::string> parse_trusted_keys_file(std::string_view text,
                                                           std::string_view name) {
  auto keys = read_key_file(text);
  if (keys.ok()) return std::move(keys).value();
  const KeyFileFault& f = keys.error();
  std::string why;
  switch (f.kind) {
    case KeyFileFault::Kind::kUnreadable:
      why = f.reader_error;
      break;
    case KeyFileFault::Kind::kBadKey:
      why = "key " + shown_value(f.id) + ": " + f.key_error.message();
      break;
    case KeyFileFault::Kind::kWrongId:
      why = wrong_id_text(f);
      break;
  }
  return unexpected(std::string(name) + ": " + why);
}

Expected<TrustedKeys, std::string> parse_built_in_trusted_keys(std::string_view text,
                                                               std::string_view source) {
  if (source.empty()) return parse_trusted_keys(text);
  return parse_trusted_keys_file(text, source);
}

TrustedKeys load_trusted_keys() {
  auto keys = parse_built_in_trusted_keys(embedded_trusted_keys(), embedded_trusted_keys_source());
  if (!keys.ok()) {
    // The parser's error is already the whole message, so only a newline is added.
    std::fprintf(stderr, "%s\n", keys.error().c_str());
    std::exit(1);
  }
  return std::move(keys).value();
}

}  // namespace quarvelle
