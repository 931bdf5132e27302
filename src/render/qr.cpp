#include "render/qr.h"

#include <qrcodegen.hpp>

#include <cstdint>
#include <string>

namespace corvane {

std::optional<QrMatrix> encode_qr(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segs;
  if (text.find('\0') == std::string_view::npos) {
    segs = QrSegment::makeSegments(std::string(text).c_str());
  } else {
    // makeSegments reads a C string; a NUL must not cut the data short.
    segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  try {
    const QrCode code = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    QrMatrix m;
    m.size = code.getSize();
    m.dark.resize(static_cast<size_t>(m.size) * m.size);
    for (int r = 0; r < m.size; ++r) {
      for (int c = 0; c < m.size; ++c) m.dark[static_cast<size_t>(r) * m.size + c] = code.getModule(c, r);
    }
    return m;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

void push_qr_code(PageOps& ops, const QrMatrix& qr, float x, float y, float side_mm) {
  const float m = side_mm / static_cast<float>(qr.size);
  const float side_pt = mm_to_pt(m);
  ops.emplace_back(op::SaveState{});
  ops.emplace_back(op::SetFillColour{colour::black});
  for (int r = 0; r < qr.size; ++r) {
    for (int c = 0; c < qr.size; ++c) {
      if (!qr.module(r, c)) continue;
      const float mx = x + static_cast<float>(c) * m;
      const float my = y + static_cast<float>(qr.size - 1 - r) * m;
      ops.emplace_back(op::FillRect{mm_to_pt(mx), mm_to_pt(my), side_pt, side_pt});
    }
  }
  ops.emplace_back(op::RestoreState{});
}

}  // namespace corvane
