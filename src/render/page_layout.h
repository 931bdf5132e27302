// The receipt page as an ordered list of drawing operations, and the
// primitives every block of the page is built from.
//
// Positions handed to the primitives are millimetres from the bottom-left
// corner; the operations hold PDF points (mm × 2.834646 in single
// precision). Font sizes, leading and line widths are points already.
// Texts are UTF-8; the PDF writer encodes them for the standard fonts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

enum class Font : uint8_t { helvetica, helvetica_bold, helvetica_oblique, courier, courier_bold };
// The standard Type 1 name ("Helvetica-Bold").
std::string_view font_name(Font f);

struct Rgb {
  float r = 0;
  float g = 0;
  float b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

namespace colour {
inline constexpr Rgb black{0, 0, 0};
inline constexpr Rgb rule_grey{0.7f, 0.7f, 0.7f};
inline constexpr Rgb green{0.1f, 0.55f, 0.2f};
inline constexpr Rgb amber{0.8f, 0.52f, 0.05f};
inline constexpr Rgb link_blue{0, 0, 0.7f};
inline constexpr Rgb provenance_grey{0.15f, 0.15f, 0.15f};
}  // namespace colour

// Not 72/25.4: the layout is fixed to this single-precision factor.
inline constexpr float kPointsPerMm = 2.834646f;
inline float mm_to_pt(float mm) { return mm * kPointsPerMm; }

inline constexpr float kPageWidthMm = 210;
inline constexpr float kPageHeightMm = 297;

// One operation each; the comment names the PDF operator(s) it becomes.
namespace op {
struct SaveState {
  friend bool operator==(const SaveState&, const SaveState&) = default;
};  // q
struct RestoreState {
  friend bool operator==(const RestoreState&, const RestoreState&) = default;
};  // Q
struct BeginText {
  friend bool operator==(const BeginText&, const BeginText&) = default;
};  // BT
struct EndText {
  friend bool operator==(const EndText&, const EndText&) = default;
};                 // ET
struct MoveText {  // Td
  float x, y;
  friend bool operator==(const MoveText&, const MoveText&) = default;
};
struct SetFont {  // Tf
  Font font;
  float size;
  friend bool operator==(const SetFont&, const SetFont&) = default;
};
struct SetLeading {  // TL
  float leading;
  friend bool operator==(const SetLeading&, const SetLeading&) = default;
};
struct SetFillColour {  // rg
  Rgb c;
  friend bool operator==(const SetFillColour&, const SetFillColour&) = default;
};
struct SetStrokeColour {  // RG
  Rgb c;
  friend bool operator==(const SetStrokeColour&, const SetStrokeColour&) = default;
};
struct SetLineWidth {  // w
  float width;
  friend bool operator==(const SetLineWidth&, const SetLineWidth&) = default;
};
struct ShowText {  // Tj
  std::string text;
  friend bool operator==(const ShowText&, const ShowText&) = default;
};
struct StrokeLine {  // m l S
  float x0, y0, x1, y1;
  friend bool operator==(const StrokeLine&, const StrokeLine&) = default;
};
struct FillRect {  // re f (non-zero winding)
  float x, y, w, h;
  friend bool operator==(const FillRect&, const FillRect&) = default;
};
// Not a content operator: a URI link annotation over the rectangle, no
// border, no colour, inverting highlight.
struct LinkAnnotation {
  float x, y, w, h;
  std::string uri;
  friend bool operator==(const LinkAnnotation&, const LinkAnnotation&) = default;
};
}  // namespace op

using PageOp = std::variant<op::SaveState, op::RestoreState, op::BeginText, op::EndText, op::MoveText, op::SetFont,
                            op::SetLeading, op::SetFillColour, op::SetStrokeColour, op::SetLineWidth, op::ShowText,
                            op::StrokeLine, op::FillRect, op::LinkAnnotation>;
using PageOps = std::vector<PageOp>;

// Texts end left of the frame's right edge, where the rules end.
inline constexpr float kFrameRightMm = 192;

// A piece of a line of text; `cut` marks a name that may be shortened.
struct TextPart {
  std::string text;
  bool cut = false;
};

// The parts' texts one after the other.
std::string joined_text(std::span<const TextPart> parts);

// The text a line of these parts shows at x in the font and size: the parts
// joined, whole when that ends left of the frame's right edge; otherwise the
// parts marked cut are shortened, the last first and each down to "…" if
// need be, ending in "…", so that the rest of the line (a digest, a count, a
// verdict) stays whole; only when that is not enough is the line's end cut.
// Widths are the standard font's, of the text as the PDF writer encodes it.
std::string fitted_text(std::span<const TextPart> parts, Font font, float x, float size);

// Width in points of a UTF-8 text as the PDF writer shows it.
float text_width_pt(std::string_view text, Font font, float size);

// One line of text, left end of the baseline at (x, y) mm: nine operations
// q BT Td Tf TL rg Tj ET Q, leading = size + 2. The text is never wrapped;
// one that would cross the frame's right edge is cut at its end with "…".
void push_text(PageOps& ops, std::string_view text, Font font, Rgb colour, float x, float y, float size);
// push_text of fitted_text(parts, …).
void push_line(PageOps& ops, std::span<const TextPart> parts, Font font, Rgb colour, float x, float y, float size);

// A grey 0.4 pt rule from x 18 to 192 mm at height y: q RG w (m l S) Q.
void push_rule(PageOps& ops, float y);

// Rows of a label and a value at one height each: the label at label_x in
// label_font, the value at value_x in value_font, both in colour and size.
struct LabelledRow {
  std::string_view label;
  std::string_view value;
  float y;
};
struct RowStyle {
  Font label_font;
  Font value_font;
  Rgb colour;
  float label_x;
  float value_x;
  float size;
};
void push_labelled_rows(PageOps& ops, std::span<const LabelledRow> rows, const RowStyle& style);

}  // namespace corvane
