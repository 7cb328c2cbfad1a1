/*
 * Draws the window icon in memory by supersampling. For each pixel default_window_icon takes 16
 * sample points, drops those that in_tile places outside the rounded square, colours the rest and
 * averages them. The share of points inside the tile becomes the alpha value.
 */
#include "k8s_app/app_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace k8s_app {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kTileTop{0x25, 0x63, 0xeb};
constexpr Rgb kTileBottom{0x1e, 0x40, 0xaf};
constexpr Rgb kRing{0xff, 0xff, 0xff};
constexpr Rgb kDot{0x22, 0xc5, 0x5e};

// Each pixel is sampled on a grid of kSub x kSub points, so the edges of the
// tile, the ring and the dot are smooth at this small size.
constexpr int kSub = 4;
constexpr double kCornerRadius = 7.0;
constexpr double kRingOuter = 9.5;
constexpr double kRingInner = 5.75;
constexpr double kDotRadius = 3.25;

// Clamping finds the nearest point of the inner square from 7 to 25, and the distance to it
// decides. Point (1, 1) is hypot(6, 6) = 8.49 from (7, 7) and lies outside; (1, 16) is 6 from (7,
// 16) and lies inside.
bool in_tile(double x, double y) {
  const double s = kAppIconSize;
  const double cx = std::clamp(x, kCornerRadius, s - kCornerRadius);
  const double cy = std::clamp(y, kCornerRadius, s - kCornerRadius);
  return std::hypot(x - cx, y - cy) <= kCornerRadius;
}

}  // namespace

platform::shell::WindowIcon default_window_icon() {
  platform::shell::WindowIcon icon;
  icon.width = icon.height = kAppIconSize;
  icon.rgba.resize(static_cast<std::size_t>(kAppIconSize) * kAppIconSize * 4);
  const double c = kAppIconSize / 2.0;
  // The dot sits on the ring, up and to the right.
  const double mid = (kRingOuter + kRingInner) / 2.0;
  // y grows downwards, so the negative angle points up. With mid = 7.625 the dot's centre is about
  // (21.39, 10.61).
  const double dot_x = c + mid * std::cos(-M_PI / 4), dot_y = c + mid * std::sin(-M_PI / 4);
  for (int py = 0; py < kAppIconSize; ++py) {
    for (int px = 0; px < kAppIconSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // The half step centres the samples in their cells, at 0.125, 0.375, 0.625 and 0.875 of
          // the pixel.
          const double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
          if (!in_tile(x, y)) continue;
          const double t = y / kAppIconSize;
          Rgb col{kTileTop.r + (kTileBottom.r - kTileTop.r) * t, kTileTop.g + (kTileBottom.g - kTileTop.g) * t,
                  kTileTop.b + (kTileBottom.b - kTileTop.b) * t};
          const double d = std::hypot(x - c, y - c);
          // The dot is tested before the ring, so it covers the ring where they overlap.
          if (std::hypot(x - dot_x, y - dot_y) <= kDotRadius)
            col = kDot;
          else if (d <= kRingOuter && d >= kRingInner)
            col = kRing;
          r += col.r, g += col.g, b += col.b, a += 1;
        }
      }
      auto* p = &icon.rgba[(static_cast<std::size_t>(py) * kAppIconSize + px) * 4];
      // Colours are divided by the points that hit, not by 16, so edge pixels keep their full
      // colour and only alpha fades: 8 hits give 127.5, rounded to 128. A pixel without hits keeps
      // the zeros from resize, and the test avoids dividing by zero.
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(r / a));
        p[1] = static_cast<std::uint8_t>(std::lround(g / a));
        p[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * a / (kSub * kSub)));
    }
  }
  return icon;
}

}  // namespace k8s_app
