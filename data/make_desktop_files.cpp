// Build tool: writes the application's desktop entry and its 36x36 icon
// for installation. The icon is the tray mark, drawn dark on a light tile so
// that it reads on light and dark menus alike.
//   make_desktop_files OUT_DIR BIN_DIR
#include "platform/freedesktop/autostart_login_item.h"
#include "agent/tray_icon.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32(body));
}

// An RGBA image as PNG, its pixels in one stored (uncompressed) block.
std::string encode_png(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[y * w * 4]), w * 4);
  }
  std::string z = "\x78\x01";
  z += '\x01';
  const auto len = static_cast<uint16_t>(raw.size());
  z += static_cast<char>(len & 0xff);
  z += static_cast<char>(len >> 8);
  z += static_cast<char>(~len & 0xff);
  z += static_cast<char>((~len >> 8) & 0xff);
  z += raw;
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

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
  std::ofstream(out / "ai.quendrel.corvane.png", std::ios::binary) << encode_png(app_icon(), mark.width, mark.height);
  return 0;
}
