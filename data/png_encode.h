// RGBA pixels as a PNG file, written by libpng.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

// rgba holds width * height pixels of four 8-bit sRGB channels (straight
// alpha), row by row from the top. The PNG is 8-bit RGBA, non-interlaced.
// Error: libpng's message (a size it cannot write, rgba of the wrong size).
Result<std::string> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace corvane
