// Build tool: writes the application's desktop entry and its 36x36 icon
// for installation. The icon is the tray mark, drawn dark on a light tile so
// that it reads on light and dark menus alike.
//   make_desktop_files OUT_DIR BIN_DIR
#include "agent/tray_icon.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "png_encode.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::vector<uint8_t> app_icon() {
  const corvane::TrayIcon& mark = corvane::tray_icon_image();
  const int w = static_cast<int>(mark.width), h = static_cast<int>(mark.height);
  const double r = 7.0;
  std::vector<uint8_t> out(mark.rgba.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Coverage of a rounded tile filling the square.
      double qx = std::max(std::abs(x + 0.5 - w / 2.0) - (w / 2.0 - r), 0.0);
      double qy = std::max(std::abs(y + 0.5 - h / 2.0) - (h / 2.0 - r), 0.0);
      double tile = std::clamp(r + 0.5 - std::hypot(qx, qy), 0.0, 1.0);
      // How much of the mark's dark strokes covers the pixel; its light sheet is the tile's own colour.
      const uint8_t* p = &mark.rgba[static_cast<size_t>((y * w + x) * 4)];
      double m = p[3] / 255.0 * (1 - p[0] / 255.0);
      const double light[3] = {0xf5, 0xf1, 0xe6}, dark[3] = {0x1b, 0x2a, 0x41};
      size_t i = static_cast<size_t>((y * w + x) * 4);
      for (int c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>(std::lround(light[c] * (1 - m) + dark[c] * m));
      out[i + 3] = static_cast<uint8_t>(std::lround(255 * tile));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR BIN_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1], bin = argv[2];
  auto entry = corvane::desktop_entry(bin / "corvane-agent");
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().message.c_str());
    return 1;
  }
  std::ofstream(out / "ai.quendrel.corvane.desktop", std::ios::binary) << *entry;
  const corvane::TrayIcon& mark = corvane::tray_icon_image();
  auto png = corvane::encode_png_rgba(app_icon(), mark.width, mark.height);
  if (!png) {
    std::fprintf(stderr, "%s\n", png.error().message.c_str());
    return 1;
  }
  std::ofstream(out / "ai.quendrel.corvane.png", std::ios::binary) << *png;
  return 0;
}
