// The launcher's window icon, compiled in: 32 x 32 pixels of 8-bit red,
// green, blue and alpha, rows from the top (4,096 bytes). A dark square with
// rounded, anti-aliased transparent corners holding a cream upright bar and
// stepped green wedges in the page's greens.
//
// Thread: immutable static data.
#ifndef LAUNCHER_CONFIG_DEFAULT_WINDOW_ICON_H_
#define LAUNCHER_CONFIG_DEFAULT_WINDOW_ICON_H_

#include <array>
#include <cstdint>

namespace launcher {

struct DefaultWindowIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  std::array<uint8_t, kWidth * kHeight * 4> rgba;
};

const DefaultWindowIcon& default_window_icon();

}  // namespace launcher

#endif  // LAUNCHER_CONFIG_DEFAULT_WINDOW_ICON_H_
