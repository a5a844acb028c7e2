/*
 * Computes the icon's pixels at compile time by testing sample points against a few geometric
 * shapes. For each pixel, draw() asks in_square first, then in_bar and in_wedge, and averages the
 * colours of the samples that hit. The finished image is a constant, so the accessor just returns
 * a reference and no drawing happens at run time.
 */
#include "launcher/src/config/default_window_icon.h"

namespace launcher {
namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour kPanel = {0x10, 0x14, 0x13};
constexpr Colour kCream = {0xfa, 0xf4, 0xe1};
constexpr Colour kRamp[] = {
    {0x8a, 0xc8, 0x6f}, {0x56, 0xa9, 0x4f}, {0x4f, 0xa7, 0x4c}, {0x3f, 0x90, 0x42}};

// The square with corners of radius 7 (in pixel units).
constexpr bool in_square(double x, double y) {
  constexpr double r = 7;
  // (cx, cy) is the nearest point of the inner square from 7 to 25. Along a straight side one
  // difference is 0; near a corner both count, so (0.5, 0.5) gives 84.5 > 49 and is outside.
  double cx = x < r ? r : (x > 32 - r ? 32 - r : x);
  double cy = y < r ? r : (y > 32 - r ? 32 - r : y);
  double dx = x - cx, dy = y - cy;
  return x >= 0 && x <= 32 && y >= 0 && y <= 32 && dx * dx + dy * dy <= r * r;
}

constexpr bool in_bar(double x, double y) { return x >= 6 && x <= 9 && y >= 6.5 && y <= 25.5; }

// Wedge i: stands on the base line, lower and narrower than the one before,
// its top sloping down to the right. Answers -1 outside every wedge.
constexpr int in_wedge(double x, double y) {
  double left = 10.5;
  for (int i = 0; i < 4; ++i) {
    double width = 3.6 - 0.45 * i;
    double height = 18.5 - 3.8 * i;
    double top = 25.5 - height;
    double drop = 1.6;
    if (x >= left && x <= left + width && y <= 25.5) {
      double top_here = top + drop * (x - left) / width;
      if (y >= top_here) return i;
    }
    // The next wedge starts after a gap of 0.9: the first spans 10.5 to 14.1, the second starts at
    // 15.
    left += width + 0.9;
  }
  return -1;
}

constexpr uint8_t to_byte(double v) {
  double c = v < 0 ? 0 : (v > 255 ? 255 : v);
  // The cast truncates, so adding 0.5 rounds to nearest; the clamp keeps the sum below 256.
  return static_cast<uint8_t>(c + 0.5);
}

// 4 x 4 samples per pixel for the anti-aliased edges.
constexpr DefaultWindowIcon draw() {
  DefaultWindowIcon icon{};
  constexpr int kSamples = 4;
  for (int py = 0; py < 32; ++py) {
    for (int px = 0; px < 32; ++px) {
      double r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples;
          double y = py + (sy + 0.5) / kSamples;
          if (!in_square(x, y)) continue;
          Colour c = kPanel;
          if (in_bar(x, y)) {
            c = kCream;
          } else if (int w = in_wedge(x, y); w >= 0) {
            c = kRamp[w];
          }
          r += c.r;
          g += c.g;
          b += c.b;
          covered += 1;
        }
      }
      int at = (py * 32 + px) * 4;
      // Colour is averaged over covered samples only, so edge pixels are not darkened; alpha alone
      // carries the coverage. With 8 of 16 samples, alpha is 127.5, stored as 128.
      if (covered > 0) {
        icon.rgba[at] = to_byte(r / covered);
        icon.rgba[at + 1] = to_byte(g / covered);
        icon.rgba[at + 2] = to_byte(b / covered);
      }
      icon.rgba[at + 3] = to_byte(255.0 * covered / (kSamples * kSamples));
    }
  }
  return icon;
}

constexpr DefaultWindowIcon kIcon = draw();

}  // namespace

const DefaultWindowIcon& default_window_icon() { return kIcon; }

}  // namespace launcher
