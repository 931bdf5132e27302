#include "render/page_layout.h"

namespace corvane {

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

void push_text(PageOps& ops, std::string_view text, Font font, Rgb colour, float x, float y, float size) {
  ops.emplace_back(op::SaveState{});
  ops.emplace_back(op::BeginText{});
  ops.emplace_back(op::MoveText{mm_to_pt(x), mm_to_pt(y)});
  ops.emplace_back(op::SetFont{font, size});
  ops.emplace_back(op::SetLeading{size + 2});
  ops.emplace_back(op::SetFillColour{colour});
  ops.emplace_back(op::ShowText{std::string(text)});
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

float push_bullet_list(PageOps& ops, std::string_view heading, const std::vector<std::string>& items, float y) {
  if (items.empty()) return y;
  push_text(ops, heading, Font::helvetica_bold, colour::black, 18, y, 10);
  y -= 4.5f;
  std::string line;
  for (const auto& item : items) {
    line.assign("\u2022 ");
    line += item;
    push_text(ops, line, Font::helvetica, colour::black, 22, y, 9.5f);
    y -= 4.5f;
  }
  return y - 1;
}

void push_labelled_rows(PageOps& ops, std::span<const LabelledRow> rows, const RowStyle& style) {
  for (const LabelledRow& row : rows) {
    push_text(ops, row.label, style.label_font, style.colour, style.label_x, row.y, style.size);
    push_text(ops, row.value, style.value_font, style.colour, style.value_x, row.y, style.size);
  }
}

}  // namespace corvane
