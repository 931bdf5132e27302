// The page's operation list: primitives, header, fields and coverage.
#include "render/page_flow.h"
#include "render/page_ops_probe.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::bare_receipt;
using testing::coverage_with;
using testing::drawn_at;
using testing::expect_drawn;
using testing::find_text;
using testing::gap;
using testing::rule_heights_pt;
using testing::to_pt;

// Arguments are the text, font, colour, x and y in mm, and size. Positions become points at
// 2.834646 per mm, so 39 mm gives about 110.55 pt. Leading is 1.2 × size (10 → 12). The save and
// restore pair keeps the fill colour from leaking into later operations.
TEST(PageLayout, TextLineIsNineOperationsWithPositionsInPoints) {
  PageOps ops;
  push_text(ops, "x \u2192 y", Font::courier, colour::link_blue, 39, 74.5f, 10);
  const PageOps expected = {
      op::SaveState{},
      op::BeginText{},
      op::MoveText{39.0f * 2.834646f, 74.5f * 2.834646f},
      op::SetFont{Font::courier, 10},
      op::SetLeading{12},
      op::SetFillColour{{0, 0, 0.7f}},
      op::ShowText{"x \u2192 y"},
      op::EndText{},
      op::RestoreState{},
  };
  EXPECT_EQ(ops, expected);
}

// The rule's height is in mm. It runs from the frame's left edge (18 mm) to its right edge (192
// mm) in 0.4 pt grey.
TEST(PageLayout, RuleIsFiveOperationsAcrossThePage) {
  PageOps ops;
  push_rule(ops, 88);
  const PageOps expected = {
      op::SaveState{},        op::SetStrokeColour{{0.7f, 0.7f, 0.7f}},
      op::SetLineWidth{0.4f}, op::StrokeLine{mm_to_pt(18), mm_to_pt(88), mm_to_pt(192), mm_to_pt(88)},
      op::RestoreState{},
  };
  EXPECT_EQ(ops, expected);
}

TEST(PageLayout, BulletListStepsDownAndLeavesAGap) {
  // The flow starts with y at 150 mm.
  PageFlow empty(150);
  // With no items, neither the heading nor the gap below it is drawn, so y stays where it was.
  push_bullet_list(empty, "More", "Empty", {});
  EXPECT_EQ(empty.y, 150);
  EXPECT_TRUE(empty.ops().empty());

  PageFlow flow(200);
  push_bullet_list(flow, "More", "Files saved", {"a", "b", "c"});
  // Trace: the heading is drawn at 200, the items at 195.5, 191 and 186.5 (4.5 mm apart), and the
  // flow then drops a further 5.5 mm, leaving y at 181.
  EXPECT_EQ(flow.y, 181);
  ASSERT_EQ(flow.page_count(), 1u);
  const auto texts = testing::drawn_texts(flow.ops());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, "Files saved");
  EXPECT_EQ(texts[0].font, Font::helvetica_bold);
  EXPECT_EQ(texts[0].size, 10);
  EXPECT_TRUE(drawn_at(texts[0], 18, 200));
  const float item_y[] = {195.5f, 191, 186.5f};
  for (int i = 0; i < 3; ++i) {
    // "abc"[i] is the i-th item's single letter.
    EXPECT_EQ(texts[i + 1].text, std::string("\u2022 ") + "abc"[i]);
    EXPECT_EQ(texts[i + 1].font, Font::helvetica);
    EXPECT_EQ(texts[i + 1].size, 9.5f);
    EXPECT_TRUE(drawn_at(texts[i + 1], 22, item_y[i])) << i;
  }
}

// Labels sit at x 18 and values at x 56, in rows 5 mm apart from 261.5 down to 241.5. The
// practitioner key is cut to 16 characters plus an ellipsis.
TEST(ReceiptPage, HeaderAndFieldRows) {
  Receipt r = bare_receipt();
  r.matter_reference = "Matter 42";
  const PageOps ops = receipt_pages(r).front();
  const testing::ExpectedText rows[] = {
      {"CORVANE", 18, 279, Font::helvetica_bold, 22},
      {"v1 prototype", 168, 280.5f, Font::helvetica_oblique, 9},
      {"Cryptographic AI-Use Attestation", 18, 272.5f, Font::helvetica, 11},
      {"Receipt ID", 18, 261.5f, Font::helvetica, 9},
      {"rcpt_0123456789abcdef", 56, 261.5f, Font::helvetica_bold, 9},
      {"Matter", 18, 256.5f, Font::helvetica, 9},
      {"Matter 42", 56, 256.5f, Font::helvetica_bold, 9},
      {"Activity date", 18, 251.5f, Font::helvetica, 9},
      {"2026-03-04", 56, 251.5f, Font::helvetica_bold, 9},
      {"Anchored", 18, 246.5f, Font::helvetica, 9},
      // 09:05:07.999 is cut, not rounded.
      {"2026-03-04 09:05:07 UTC", 56, 246.5f, Font::helvetica_bold, 9},
      {"Practitioner key", 18, 241.5f, Font::helvetica, 9},
      {"q83vEjRWeJCrze8S\u2026", 56, 241.5f, Font::helvetica_bold, 9},
  };
  for (const auto& e : rows) expect_drawn(ops, e);
}

// Values are not checked before drawing: a date that is not a date is drawn as it is, and even a
// five-character key gets the ellipsis appended.
TEST(ReceiptPage, FieldValuesAreDrawnAsStored) {
  Receipt r = bare_receipt();
  r.signed_root.manifest.practitioner_pubkey_b64 = "short";
  r.signed_root.manifest.date = "not a date";
  EXPECT_TRUE(find_text(receipt_pages(r).front(), "\u2014")) << "absent matter shows an em dash";
  EXPECT_TRUE(find_text(receipt_pages(r).front(), "short\u2026"));
  EXPECT_TRUE(find_text(receipt_pages(r).front(), "not a date"));

  // An empty matter is distinct from an absent one.
  r.matter_reference = "";
  const PageOps ops = receipt_pages(r).front();
  // Looks for a drawn text that is exactly the empty string.
  auto empty = find_text(ops, "");
  ASSERT_TRUE(empty) << "an empty matter is an empty value, not the dash";
  EXPECT_TRUE(drawn_at(*empty, 56, 256.5f));
  EXPECT_FALSE(find_text(ops, "\u2014"));
}

// heading_y is where the "Activity covered" heading lands, which depends on whether there is a
// coverage row and how many gap lines it has.
struct CoverageCase {
  std::string_view name;
  std::optional<Coverage> coverage;
  std::string_view state_text;  // empty: no coverage row
  Rgb colour;
  std::vector<std::string_view> gap_lines;
  float heading_y;
};

// Trace: with no coverage the heading takes the coverage row's place at 227.5. With a coverage row
// and no gaps it lands at 213.5, and each gap line moves it 4 mm lower: one gap gives 209.5, two
// give 205.5 and three give 201.5. The partial text counts only material gaps, so sleep, off,
// sleep gives 2.
TEST(ReceiptPage, CoverageBlock) {
  const GapEntry sleep = gap("2026-03-04T23:50:00Z", "2026-03-05T00:10:00Z", "machine asleep or suspended", true);
  const GapEntry off = gap("2026-03-04T10:00:00Z", "2026-03-04T10:20:30.5Z", "Corvane was not running", false);
  // The end of a gap that crosses midnight is shown as a time alone, with no date. Seconds are
  // dropped, as off's end time of 10:20:30.5 shows.
  const std::string_view sleep_line = "not monitored 2026-03-04 23:50 \u2192 00:10 UTC  (machine asleep or suspended)";
  // Whole, this line would end at 195.8 mm, past the frame: its reason is
  // cut, the times and the verdict stay.
  const std::string_view off_line =
      "not monitored 2026-03-04 10:00 \u2192 10:20 UTC  (Corvane was not ru\u2026)  \u2014 document unchanged, "
      "immaterial";
  const CoverageCase cases[] = {
      {"absent", std::nullopt, "", {}, {}, 227.5f},
      {"full without gaps",
       coverage_with(CoverageState::full, {}),
       "Continuous monitoring \u2014 no coverage gaps",
       colour::green,
       {},
       213.5f},
      {"full with immaterial gaps",
       coverage_with(CoverageState::full, {off, off}),
       "Continuous for this document \u2014 gap(s) reconciled (file unchanged)",
       colour::green,
       {off_line, off_line},
       205.5f},
      {"partial counts material gaps",
       coverage_with(CoverageState::partial, {sleep, off, sleep}),
       "Partial \u2014 2 coverage gap(s) disclosed",
       colour::amber,
       {sleep_line, off_line, sleep_line},
       201.5f},
      {"partial without material gaps",
       coverage_with(CoverageState::partial, {off}),
       "Partial \u2014 0 coverage gap(s) disclosed",
       colour::amber,
       {off_line},
       209.5f},
      {"degraded",
       coverage_with(CoverageState::degraded, {}),
       "Degraded \u2014 paste-binding was unavailable",
       colour::amber,
       {},
       213.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = bare_receipt();
    r.coverage = c.coverage;
    const PageOps ops = receipt_pages(r).front();

    auto heading = find_text(ops, "Activity covered by this receipt");
    ASSERT_TRUE(heading);
    EXPECT_TRUE(drawn_at(*heading, 18, c.heading_y));

    std::vector<float> rules_above;
    // Only rules above the heading are compared. The rule at heading_y + 7 exists only when a
    // coverage row is drawn.
    for (float y : rule_heights_pt(ops))
      if (y > heading->y_pt) rules_above.push_back(y);
    if (c.state_text.empty()) {
      EXPECT_FALSE(find_text(ops, "Coverage"));
      EXPECT_EQ(rules_above, to_pt({268.5f, 234.5f}));
      continue;
    }
    EXPECT_EQ(rules_above, to_pt({268.5f, 234.5f, c.heading_y + 7}));
    expect_drawn(ops, {"Coverage", 18, 227.5f, Font::helvetica, 9});
    expect_drawn(ops, {std::string(c.state_text), 56, 227.5f, Font::helvetica_bold, 9, c.colour});

    std::vector<testing::DrawnText> gap_texts;
    for (auto& d : testing::drawn_texts(ops))
      if (d.text.starts_with("not monitored")) gap_texts.push_back(d);
    ASSERT_EQ(gap_texts.size(), c.gap_lines.size());
    for (size_t i = 0; i < gap_texts.size(); ++i) {
      EXPECT_EQ(gap_texts[i].text, c.gap_lines[i]);
      // Gap lines start at 222.5, one row below the coverage row, and step down 4 mm each.
      EXPECT_TRUE(drawn_at(gap_texts[i], 56, 222.5f - 4.0f * static_cast<float>(i)));
      EXPECT_EQ(gap_texts[i].font, Font::helvetica_oblique);
      EXPECT_EQ(gap_texts[i].size, 8);
    }
  }
}

// Rendering is deterministic: the same receipt rendered twice gives identical bytes.
TEST(ReceiptPage, SameReceiptGivesSameBytes) {
  const Receipt r = testing::full_receipt();
  const std::string a = testing::pdf_of(r);
  EXPECT_TRUE(a.starts_with("%PDF-"));
  EXPECT_EQ(a, testing::pdf_of(r));
}

}  // namespace
}  // namespace corvane
