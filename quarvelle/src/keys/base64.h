// Strict Base64: the standard alphabet, "=" padding required, no white
// space, and the unused low bits of the last character zero, so every byte
// string has exactly one accepted text.
//
// Thread: pure functions.
#ifndef QUARVELLE_KEYS_BASE64_H_
#define QUARVELLE_KEYS_BASE64_H_

#include <string>
#include <string_view>

#include "quarvelle/src/engine/result.h"

namespace quarvelle {

// The decoded bytes, or the decoder's message (e.g. "Invalid padding").
Expected<std::string, std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace quarvelle

#endif  // QUARVELLE_KEYS_BASE64_H_
