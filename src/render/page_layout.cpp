#include "render/page_layout.h"

#include "render/text_encoding.h"

namespace corvane {

namespace {

// Width of the font's narrowest glyph in WinAnsiEncoding, in em (the
// quotesingle of the Helvetica faces; Courier is fixed-pitch).
float narrowest_glyph_em(Font f) {
  switch (f) {
    case Font::helvetica:
    case Font::helvetica_oblique: return 0.191f;
    case Font::helvetica_bold: return 0.238f;
    case Font::courier:
    case Font::courier_bold: return 0.6f;
  }
  return 0.191f;
}

}  // namespace

std::string_view font_name(Font f) {
  switch (f) {
    case Font::helvetica: return "Helvetica";
    case Font::helvetica_bold: return "Helvetica-Bold";
    case Font::helvetica_oblique: return "Helvetica-Oblique";
    case Font::courier: return "Courier";
    case Font::courier_bold: return "Courier-Bold";
  }
  return "Helvetica";
}

std::string visible_text(std::string_view text, Font font, float x, float size) {
  const float room_pt = mm_to_pt(kPageWidthMm - x);
  const float glyph_pt = narrowest_glyph_em(font) * size;
  const size_t fits = room_pt > 0 && glyph_pt > 0 ? static_cast<size_t>(room_pt / glyph_pt) + 1 : 1;
  // Fewer bytes than that are fewer characters too.
  if (text.size() <= fits || utf8_length(text) <= fits) return std::string(text);
  std::string cut(utf8_prefix(text, fits - 1));
  cut += "\u2026";
  return cut;
}

void push_text(PageOps& ops, std::string_view text, Font font, Rgb colour, float x, float y, float size) {
  ops.emplace_back(op::SaveState{});
  ops.emplace_back(op::BeginText{});
  ops.emplace_back(op::MoveText{mm_to_pt(x), mm_to_pt(y)});
  ops.emplace_back(op::SetFont{font, size});
  ops.emplace_back(op::SetLeading{size + 2});
  ops.emplace_back(op::SetFillColour{colour});
  ops.emplace_back(op::ShowText{visible_text(text, font, x, size)});
  ops.emplace_back(op::EndText{});
  ops.emplace_back(op::RestoreState{});
}

void push_rule(PageOps& ops, float y) {
  ops.emplace_back(op::SaveState{});
  ops.emplace_back(op::SetStrokeColour{colour::rule_grey});
  ops.emplace_back(op::SetLineWidth{0.4f});
  ops.emplace_back(op::StrokeLine{mm_to_pt(18), mm_to_pt(y), mm_to_pt(192), mm_to_pt(y)});
  ops.emplace_back(op::RestoreState{});
}

void push_labelled_rows(PageOps& ops, std::span<const LabelledRow> rows, const RowStyle& style) {
  for (const LabelledRow& row : rows) {
    push_text(ops, row.label, style.label_font, style.colour, style.label_x, row.y, style.size);
    push_text(ops, row.value, style.value_font, style.colour, style.value_x, row.y, style.size);
  }
}

}  // namespace corvane
