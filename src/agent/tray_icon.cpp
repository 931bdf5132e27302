#include "agent/tray_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace corvane {

namespace {

constexpr int kSize = 36;
constexpr int kOpaque = 81;
constexpr int kPartial = 402;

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

// Distance from a pixel centre to the mark (negative inside): a receipt
// outline and a check mark, both as thin strokes.
double mark_distance(double x, double y) {
  constexpr double kOutlineWidth = 1.2, kCheckHalfWidth = 0.7;
  double outline = std::abs(rounded_rect_distance(x, y, 3.75, 4.75, 32.25, 30.25, 5.0)) - kOutlineWidth / 2;
  double check = std::min(distance_to_segment(x, y, 10.0, 18.5, 15.5, 24.0),
                          distance_to_segment(x, y, 15.5, 24.0, 26.0, 11.5)) -
                 kCheckHalfWidth;
  return std::min(outline, check);
}

// A soft edge 2.5 pixels wide around the strokes; then the alpha levels:
// the best covered pixels opaque, the next ones their own coverage, the
// rest clear.
TrayIcon draw_icon() {
  constexpr double kSoftEdge = 2.5;
  std::array<double, kSize * kSize> coverage{};
  for (int py = 0; py < kSize; ++py)
    for (int px = 0; px < kSize; ++px)
      coverage[static_cast<size_t>(py * kSize + px)] =
          std::clamp(0.5 - mark_distance(px + 0.5, py + 0.5) / kSoftEdge, 0.0, 1.0);
  std::array<int, kSize * kSize> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return coverage[static_cast<size_t>(a)] > coverage[static_cast<size_t>(b)];
  });

  TrayIcon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.assign(kSize * kSize * 4, 0);
  for (int rank = 0; rank < kOpaque + kPartial; ++rank) {
    auto i = static_cast<size_t>(order[static_cast<size_t>(rank)]);
    uint8_t alpha = 255;
    if (rank >= kOpaque) alpha = static_cast<uint8_t>(std::clamp(std::lround(coverage[i] * 255.0), 1L, 254L));
    icon.rgba[i * 4 + 3] = alpha;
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
