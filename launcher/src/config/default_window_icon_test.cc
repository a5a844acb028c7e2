#include "launcher/src/config/default_window_icon.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel at(int x, int y) {
  const auto& p = default_window_icon().rgba;
  int i = (y * 32 + x) * 4;
  return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

TEST(DefaultWindowIcon, IsADarkRoundedSquareWithCreamBarAndGreenWedges) {
  EXPECT_EQ(default_window_icon().rgba.size(), 4096u);
  // Corners transparent, their edges partly covered (anti-aliased).
  EXPECT_EQ(at(0, 0).a, 0);
  EXPECT_EQ(at(31, 31).a, 0);
  EXPECT_GT(at(2, 1).a, 0);
  EXPECT_LT(at(2, 1).a, 255);
  // Dark, opaque panel.
  Pixel panel = at(16, 3);
  EXPECT_EQ(panel.a, 255);
  EXPECT_LT(panel.r + panel.g + panel.b, 3 * 40);
  // The cream bar.
  Pixel bar = at(7, 16);
  EXPECT_EQ(bar.a, 255);
  EXPECT_GT(bar.r, 240);
  EXPECT_GT(bar.g, 230);
  // A green wedge.
  Pixel wedge = at(12, 20);
  EXPECT_EQ(wedge.a, 255);
  EXPECT_GT(wedge.g, wedge.r);
  EXPECT_GT(wedge.g, wedge.b);
}

}  // namespace
}  // namespace launcher
