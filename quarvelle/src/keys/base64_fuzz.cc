// Decoding never crashes, and whatever it accepts is the one canonical text
// of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarvelle/src/keys/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = quarvelle::base64_decode(text);
  if (decoded.ok() && quarvelle::base64_encode(*decoded) != text) std::abort();
  return 0;
}
