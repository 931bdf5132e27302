#include "render/pdf_libraries.h"

#include <qrcodegen.hpp>

#include <cstdint>
#include <string>

namespace corvane {

std::optional<QrMatrix> qrcodegen_encode(std::string_view text) {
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

}  // namespace corvane
