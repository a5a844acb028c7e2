// Reads arbitrary bytes as a settings file; whatever reads must write and
// read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/src/main/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = launcher::parse_settings(text);
  if (!settings.ok()) return 0;
  auto back = launcher::parse_settings(launcher::settings_json(*settings));
  if (!back.ok() || !(*back == *settings)) std::abort();
  return 0;
}
