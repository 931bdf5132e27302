// Reading the page's operation list back as drawn lines of text.
#pragma once

#include "base/crypto.h"
#include "render/page_layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::testing {

struct DrawnText {
  std::string text;
  Font font;
  float size;
  Rgb colour;
  float x_pt, y_pt;
};

// Every shown text with the position, font and colour set for it.
inline std::vector<DrawnText> drawn_texts(const PageOps& ops) {
  std::vector<DrawnText> out;
  DrawnText cur{};
  for (const auto& o : ops) {
    if (auto* m = std::get_if<op::MoveText>(&o)) cur.x_pt = m->x, cur.y_pt = m->y;
    if (auto* f = std::get_if<op::SetFont>(&o)) cur.font = f->font, cur.size = f->size;
    if (auto* c = std::get_if<op::SetFillColour>(&o)) cur.colour = c->c;
    if (auto* t = std::get_if<op::ShowText>(&o)) {
      cur.text = t->text;
      out.push_back(cur);
    }
  }
  return out;
}

inline std::optional<DrawnText> find_text(const PageOps& ops, std::string_view text) {
  for (auto& d : drawn_texts(ops))
    if (d.text == text) return d;
  return std::nullopt;
}

// Texts whose drawn position is (x, y) mm.
inline bool drawn_at(const DrawnText& d, float x, float y) { return d.x_pt == mm_to_pt(x) && d.y_pt == mm_to_pt(y); }

// A text expected on the page: where, in which font, size and colour.
struct ExpectedText {
  std::string text;
  float x, y;  // mm
  Font font;
  float size;
  Rgb colour = colour::black;
};

inline void expect_drawn(const PageOps& ops, const ExpectedText& e) {
  auto d = find_text(ops, e.text);
  ASSERT_TRUE(d) << "not drawn: " << e.text;
  EXPECT_TRUE(drawn_at(*d, e.x, e.y)) << e.text;
  EXPECT_EQ(d->font, e.font) << e.text;
  EXPECT_EQ(d->size, e.size) << e.text;
  EXPECT_EQ(d->colour, e.colour) << e.text;
}

// The height of every rule in points, top to bottom.
inline std::vector<float> rule_heights_pt(const PageOps& ops) {
  std::vector<float> ys;
  for (const auto& o : ops)
    if (auto* l = std::get_if<op::StrokeLine>(&o)) ys.push_back(l->y0);
  return ys;
}

inline std::vector<float> to_pt(std::vector<float> mm) {
  for (float& v : mm) v = mm_to_pt(v);
  return mm;
}

// SHA-256 (hex) of the operations written out exactly, floats by their
// bits: a page compared with one recorded earlier.
inline std::string ops_digest(const PageOps& ops) {
  std::string s;
  auto num = [&s](float f) { s += fmt::format(" {:08x}", std::bit_cast<uint32_t>(f)); };
  auto rgb = [&num](const Rgb& c) { num(c.r), num(c.g), num(c.b); };
  for (const auto& o : ops) {
    s += fmt::format("\n{}", o.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, op::MoveText>) num(v.x), num(v.y);
          if constexpr (std::is_same_v<T, op::SetFont>) s += fmt::format(" {}", static_cast<int>(v.font)), num(v.size);
          if constexpr (std::is_same_v<T, op::SetLeading>) num(v.leading);
          if constexpr (std::is_same_v<T, op::SetFillColour> || std::is_same_v<T, op::SetStrokeColour>) rgb(v.c);
          if constexpr (std::is_same_v<T, op::SetLineWidth>) num(v.width);
          if constexpr (std::is_same_v<T, op::ShowText>) s += " " + v.text;
          if constexpr (std::is_same_v<T, op::StrokeLine>) num(v.x0), num(v.y0), num(v.x1), num(v.y1);
          if constexpr (std::is_same_v<T, op::FillRect>) num(v.x), num(v.y), num(v.w), num(v.h);
          if constexpr (std::is_same_v<T, op::LinkAnnotation>) num(v.x), num(v.y), num(v.w), num(v.h), s += " " + v.uri;
        },
        o);
  }
  return hex_encode(sha256(s));
}

}  // namespace corvane::testing
