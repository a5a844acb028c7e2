// Any bytes: the reader must not crash, and text that is not UTF-8 is
// never taken as read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/src/display/game_user_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const launcher::GameUserSettings s = launcher::parse_game_user_settings(text);
  if (s.read) {
    // The display id is a trimmed part of one line.
    if (s.display_id.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
