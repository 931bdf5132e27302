// The icon's PNG read back by libpng, at the installed size and at the sizes
// whose pixels no longer fit one 64 KiB stored block.
#include "png_encode.h"

#include "fakes/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {
namespace {

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::string fault;  // libpng's error or warning; empty when clean
};

Decoded decode_png(const std::string& png) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    out.fault = image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) || image.warning_or_error != 0) {
    out.fault = image.message[0] ? image.message : "warning";
  }
  out.width = image.width;
  out.height = image.height;
  return out;
}

// Every channel value and alpha from clear to opaque, differing per pixel.
std::vector<uint8_t> test_pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5 + x / 3);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(x * 3 + y * 11);
    }
  }
  return px;
}

TEST(PngEncode, DecodesToTheSamePixelsAtEverySize) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{36, 36}, {128, 128}, {256, 256}, {1, 1}, {300, 7}};
  for (const auto& s : sizes) {
    const auto pixels = test_pattern(s.w, s.h);
    auto png = encode_png_rgba(pixels, s.w, s.h);
    ASSERT_TRUE(png) << png.error().message;
    const Decoded d = decode_png(*png);
    EXPECT_EQ(d.fault, "") << s.w << "x" << s.h;
    EXPECT_EQ(d.width, s.w);
    EXPECT_EQ(d.height, s.h);
    EXPECT_TRUE(d.rgba == pixels) << s.w << "x" << s.h << ": pixels differ";
  }
}

TEST(PngEncode, PixelsThatDoNotFillTheImageAreRefused) {
  const auto pixels = test_pattern(4, 4);
  EXPECT_FALSE(encode_png_rgba(pixels, 4, 5));
  EXPECT_FALSE(encode_png_rgba(std::span(pixels).first(60), 4, 4));
}

TEST(MakeDesktopFiles, InstalledIconIsA36PixelSquare) {
  testing::TempDir dir;
  const std::string cmd = std::string(MAKE_DESKTOP_FILES_EXE) + " " + dir.path().string() + " /usr/bin";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const Decoded d = decode_png(testing::slurp(dir / "ai.quendrel.corvane.png"));
  EXPECT_EQ(d.fault, "");
  EXPECT_EQ(d.width, 36u);
  EXPECT_EQ(d.height, 36u);
}

}  // namespace
}  // namespace corvane
