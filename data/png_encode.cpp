#include "png_encode.h"

#include <png.h>

namespace corvane {

Result<std::string> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (rgba.size() != uint64_t{width} * height * 4) return Error("pixels do not fill the image");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return Error(image.message);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) return Error(image.message);
  png.resize(size);
  return png;
}

}  // namespace corvane
