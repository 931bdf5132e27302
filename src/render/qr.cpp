#include "render/qr.h"

#include "render/pdf_module.h"

namespace corvane {

std::optional<QrMatrix> encode_qr(std::string_view text) {
  auto module = pdf::pdf_module();
  if (!module) return std::nullopt;
  return (*module)->encode_qr(text);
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
