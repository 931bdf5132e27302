// The QR code of the verify URL: encoding and drawing module by module.
#pragma once

#include "render/page_layout.h"

#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// A module matrix without quiet zone, rows from the top, true = dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;  // size × size, row-major
  bool module(int row, int col) const { return dark[static_cast<size_t>(row) * size + col]; }
};

// Encodes the bytes of text at error-correction level M in the smallest
// version that holds them (no level boost, the encoder's own segment modes
// and mask). Nothing when no version up to 40 holds the data.
std::optional<QrMatrix> encode_qr(std::string_view text);

// Draws the matrix as a side_mm square with its lower-left corner at
// (x, y) mm: q, black fill, one filled square per dark module (top row at
// the top), Q.
void push_qr_code(PageOps& ops, const QrMatrix& qr, float x, float y, float side_mm);

}  // namespace corvane
