/*
 * Turns text and rules into operation lists, measuring text with the standard fonts'
 * WinAnsiEncoding widths so that a line ends before the frame's right edge. Each UTF-8 code point
 * is measured through the bytes win_ansi_bytes gives it, so widths match what the writer shows.
 * push_text and push_line wrap the fitted text in one text object inside its own saved graphics
 * state.
 */
#include "render/page_layout.h"

#include "base/text.h"
#include "render/pdf_writer.h"
#include "render/text_encoding.h"

#include <array>
#include <cstdint>

namespace corvane {

std::string_view font_name(Font f) {
  switch (f) {
    case Font::helvetica:
      return "Helvetica";
    case Font::helvetica_bold:
      return "Helvetica-Bold";
    case Font::helvetica_oblique:
      return "Helvetica-Oblique";
    case Font::courier:
      return "Courier";
    case Font::courier_bold:
      return "Courier-Bold";
  }
  // Reached only for a value outside the enum; it falls back to Helvetica.
  return "Helvetica";
}

namespace {

// Width in thousandths of the font size.
float width_units(std::string_view text, const std::array<uint16_t, 256>& widths) {
  float units = 0;
  char bytes[2];
  for (size_t i = 0; i < text.size();) {
    const size_t n = win_ansi_bytes(next_code_point(text, i), bytes);
    for (size_t k = 0; k < n; ++k) units += widths[static_cast<unsigned char>(bytes[k])];
  }
  return units;
}

// The longest prefix of text no wider than `units`, whole code points.
std::string_view prefix_within(std::string_view text, float units, const std::array<uint16_t, 256>& widths) {
  float used = 0;
  char bytes[2];
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = win_ansi_bytes(next_code_point(text, i), bytes);
    for (size_t k = 0; k < n; ++k) used += widths[static_cast<unsigned char>(bytes[k])];
    // Stops at the first code point that overflows; end then marks the close of the last code
    // point that fitted, so a two-byte code point is kept or dropped whole.
    if (used > units) break;
    end = i;
  }
  return text.substr(0, end);
}

}  // namespace

std::string joined_text(std::span<const TextPart> parts) {
  std::string out;
  for (const TextPart& p : parts) out += p.text;
  return out;
}

float text_width_pt(std::string_view text, Font font, float size) {
  return width_units(text, win_ansi_widths(font)) * size / 1000;
}

std::string fitted_text(std::span<const TextPart> parts, Font font, float x, float size) {
  const auto& widths = win_ansi_widths(font);
  // Room in thousandths of the font size, for example at x 22 mm and size 9.5: (544.25 − 62.36) ×
  // 1000 / 9.5 ≈ 50725 units.
  const float room = (mm_to_pt(kFrameRightMm) - mm_to_pt(x)) * 1000 / size;
  std::vector<float> w(parts.size());
  float total = 0;
  for (size_t i = 0; i < parts.size(); ++i) total += w[i] = width_units(parts[i].text, widths);
  if (total <= room) return joined_text(parts);

  constexpr std::string_view kEllipsis = "\u2026";
  const float ellipsis = width_units(kEllipsis, widths);
  std::vector<TextPart> cut(parts.begin(), parts.end());
  // Cut parts are shortened from the last backwards; an earlier one is tried only while the line
  // is still too wide.
  for (size_t i = cut.size(); i-- > 0;) {
    if (!cut[i].cut || cut[i].text.empty()) continue;
    // Budget is the part's width less the overflow and the ellipsis: a 3000-unit part with total
    // 52000 over room 50725 keeps 1725 units minus the ellipsis. A negative budget leaves the part
    // as the ellipsis alone.
    std::string shortened(prefix_within(parts[i].text, w[i] - (total - room) - ellipsis, widths));
    shortened += kEllipsis;
    total += width_units(shortened, widths) - w[i];
    cut[i].text = std::move(shortened);
    if (total <= room) return joined_text(cut);
  }
  // Only when the cut parts cannot absorb the overflow is the line itself cut, leaving room for
  // the ellipsis.
  std::string line(prefix_within(joined_text(cut), room - ellipsis, widths));
  line += kEllipsis;
  return line;
}

void push_text(PageOps& ops, std::string_view text, Font font, Rgb colour, float x, float y, float size) {
  // A lone text counts as a cuttable part, so an overlong one loses its end.
  const TextPart part{std::string(text), true};
  push_line(ops, {&part, 1}, font, colour, x, y, size);
}

void push_line(PageOps& ops, std::span<const TextPart> parts, Font font, Rgb colour, float x, float y, float size) {
  ops.emplace_back(op::SaveState{});
  ops.emplace_back(op::BeginText{});
  ops.emplace_back(op::MoveText{mm_to_pt(x), mm_to_pt(y)});
  ops.emplace_back(op::SetFont{font, size});
  ops.emplace_back(op::SetLeading{size + 2});
  ops.emplace_back(op::SetFillColour{colour});
  ops.emplace_back(op::ShowText{fitted_text(parts, font, x, size)});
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
