// The channel envelope comes from the store before anything is proven: its
// reading, the Base64 of its fields and the pointer inside never crash.
#include <cstdint>
#include <string_view>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/keys/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = quarvelle::parse_envelope(text);
  if (!envelope.ok()) return 0;
  (void)quarvelle::base64_decode(envelope->sig);
  auto payload = quarvelle::base64_decode(envelope->payload);
  if (!payload.ok()) return 0;
  (void)quarvelle::read_pointer(*payload);
  return 0;
}
