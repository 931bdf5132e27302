#include "agent/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

constexpr int kSize = 36;

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to a rounded rectangle (negative inside).
double rounded_rect_distance(double px, double py, double x0, double y0, double x1, double y1, double r) {
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  double qx = std::abs(px - cx) - ((x1 - x0) / 2 - r);
  double qy = std::abs(py - cy) - ((y1 - y0) / 2 - r);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// The receipt: a rounded sheet. Its outline and a check mark are the
// strokes.
double sheet_distance(double x, double y) { return rounded_rect_distance(x, y, 5.0, 4.0, 31.0, 32.0, 5.0); }

// Distance from a pixel centre to the strokes (negative inside).
double stroke_distance(double x, double y) {
  constexpr double kOutlineWidth = 2.0, kCheckHalfWidth = 1.1;
  double outline = std::abs(sheet_distance(x, y)) - kOutlineWidth / 2;
  double check =
      std::min(distance_to_segment(x, y, 11.0, 18.5, 16.0, 23.5), distance_to_segment(x, y, 16.0, 23.5, 25.5, 12.0)) -
      kCheckHalfWidth;
  return std::min(outline, check);
}

// Panels here show the image as it is (none tints it), light or dark, so
// the dark strokes lie on a light sheet with a light rim around it: on a
// light panel the strokes show, on a dark one the sheet does. Coverage is
// the distance through a one-pixel ramp; the strokes are composited over
// the sheet.
TrayIcon draw_icon() {
  constexpr double kRim = 3.0;  // beyond the outline's middle
  TrayIcon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.assign(kSize * kSize * 4, 0);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      const double x = px + 0.5, y = py + 0.5;
      const double stroke = std::clamp(0.5 - stroke_distance(x, y), 0.0, 1.0);
      const double alpha = std::clamp(0.5 - (sheet_distance(x, y) - kRim), 0.0, 1.0);
      if (alpha <= 0) continue;
      const auto light = static_cast<uint8_t>(std::lround(255.0 * (alpha - std::min(stroke, alpha)) / alpha));
      uint8_t* p = &icon.rgba[static_cast<size_t>(py * kSize + px) * 4];
      p[0] = p[1] = p[2] = light;
      p[3] = static_cast<uint8_t>(std::lround(alpha * 255.0));
    }
  }
  return icon;
}

}  // namespace

const TrayIcon& tray_icon_image() {
  static const TrayIcon icon = draw_icon();
  return icon;
}

std::string_view tray_tooltip() { return "Corvane — cryptographic AI-use attestation"; }

}  // namespace corvane
