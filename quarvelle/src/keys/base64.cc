#include "quarvelle/src/keys/base64.h"

#include <array>
#include <cstdint>

namespace quarvelle {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = make_table();

std::string symbol_error(const char* what, uint8_t symbol, size_t offset) {
  return std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

Expected<std::string, std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  // Find where the padding starts: at most two "=" and only at the very end.
  size_t data_len = n;
  while (data_len > 0 && n - data_len < 2 && text[data_len - 1] == '=') --data_len;

  // Every character before the padding must be of the alphabet; this also
  // catches a "=" in the middle and a third "=" at the end.
  for (size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (kTable[c] == kInvalid) {
      if (c == '=') return unexpected(std::string("Invalid padding"));
      return unexpected(symbol_error("Invalid symbol", c, i));
    }
  }
  // With the length a multiple of four and at most two "=", the padded
  // groups can only be "xx==" or "xxx=".
  if (n % 4 != 0) return unexpected(std::string("Invalid input length"));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = ((acc << 6) | static_cast<uint32_t>(kTable[static_cast<uint8_t>(text[i])])) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over carry no data; a canonical text has them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const size_t last = data_len - 1;
    return unexpected(symbol_error("Invalid last symbol", static_cast<uint8_t>(text[last]), last));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace quarvelle
