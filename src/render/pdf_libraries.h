// The halves of the PDF writer and the QR encoder that call the libraries:
// libharu's document and font widths, qrcodegen's encoder. Linked into the
// PDF module only (pdf_module.h); the rest of the program reaches them
// through PdfWriter, win_ansi_widths and encode_qr.
#pragma once

#include "render/pdf_module.h"

namespace corvane {

std::unique_ptr<pdf::Document> new_hpdf_document(std::string_view title_pdfdoc, float width_mm, float height_mm);
const std::array<uint16_t, 256>& hpdf_win_ansi_widths(Font f);
std::optional<QrMatrix> qrcodegen_encode(std::string_view text);

}  // namespace corvane
