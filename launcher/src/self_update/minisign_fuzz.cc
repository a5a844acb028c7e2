// A feed's signature text and a configured key are read before anything is
// proven: the readers never crash, and a text they accept keeps its parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/src/self_update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = launcher::read_minisign_signature(text);
  if (sig.ok() && (sig->signature.size() != 64 || sig->global_signature.size() != 64)) std::abort();
  auto key = launcher::read_minisign_public_key(text);
  if (key.ok() && sig.ok()) (void)launcher::verify_minisign(*key, *sig, text);
  return 0;
}
