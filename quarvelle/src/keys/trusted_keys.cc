#include "quarvelle/src/keys/trusted_keys.h"

#include <cstdio>
#include <cstdlib>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/record.h"
#include "quarvelle/src/keys/base64.h"

namespace quarvelle {
namespace {

struct KeyFile {
  std::map<std::string, std::string> keys;
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Expected<Ed25519PublicKey, UpdateError> decode_key(std::string_view text) {
  auto bytes = base64_decode(trim(text));
  if (!bytes.ok()) return UpdateError::malformed("public key: " + bytes.error());
  if (bytes->size() != kEd25519KeyBytes) return UpdateError::malformed("public key: not 32 bytes");
  auto key = decode_ed25519_public_key(*bytes);
  if (!key.ok()) return UpdateError::malformed("public key: " + key.error());
  return std::move(key).value();
}

}  // namespace

template <>
struct JsonRecord<KeyFile> {
  static constexpr std::string_view kName = "File";
  static constexpr auto kFields = std::make_tuple(json_field("keys", &KeyFile::keys));
};

Expected<TrustedKeys, std::string> parse_trusted_keys(std::string_view text) {
  auto file = read_record<KeyFile>(text);
  if (!file.ok()) return unexpected("keys/trusted.json parses: " + file.error().message);
  TrustedKeys keys;
  for (const auto& [id, value] : file->keys) {
    auto key = decode_key(value);
    if (!key.ok()) {
      return unexpected("keys/trusted.json holds valid ed25519 keys: " + key.error().debug());
    }
    std::string actual = key_id(
        std::string_view(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size()));
    if (actual != id) {
      return unexpected("keys/trusted.json: key id " + id + " does not match its key: " + id +
                        " != " + actual);
    }
    keys.emplace(id, std::move(key).value());
  }
  return keys;
}

TrustedKeys load_trusted_keys() {
  auto keys = parse_trusted_keys(embedded_trusted_keys());
  if (!keys.ok()) {
    std::fprintf(stderr, "%s\n", keys.error().c_str());
    std::exit(1);
  }
  return std::move(keys).value();
}

}  // namespace quarvelle
