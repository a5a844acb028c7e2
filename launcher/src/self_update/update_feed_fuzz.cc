// The feed comes from the network before anything is proven: reading it,
// finding its package and comparing its version never crash.
#include <cstdint>
#include <string_view>

#include "launcher/src/self_update/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = launcher::read_update_feed(text);
  if (!feed.ok()) return 0;
  (void)launcher::find_package(*feed);
  (void)launcher::is_update(feed->version, feed->version);
  (void)launcher::launcher_update_json(feed->version, feed->notes);
  return 0;
}
