// A hand-over message comes from another process; its reader must take any
// bytes without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/src/shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto h = launcher::decode_hand_over(in);
  // What it accepts, it writes back the same.
  if (h.ok() && launcher::encode_hand_over(*h) != in) __builtin_trap();
  return 0;
}
