// The foot of the page: verify methods, link, QR code, provenance, footer.
#include "render/verification_block.h"

#include "render/page_ops_probe.h"
#include "render/qr.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"
#include "render/verify_site.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

using testing::drawn_at;
using testing::find_text;

// Collects every filled rectangle in order. The QR test compares this count with the dark modules,
// so the block must draw no other filled rectangles.
std::vector<op::FillRect> squares(const PageOps& ops) {
  std::vector<op::FillRect> out;
  for (const auto& o : ops)
    if (auto* s = std::get_if<op::FillRect>(&o)) out.push_back(*s);
  return out;
}

// A host with no slash guarantees that the only path in the URL is "/v/" followed by the id.
TEST(VerifySite, UrlIsHttpsHostSlashVSlashId) {
  EXPECT_FALSE(verify_site_host().empty());
  EXPECT_EQ(verify_site_host().find('/'), std::string_view::npos);
  EXPECT_EQ(verify_url("rcpt_0123456789abcdef"),
            "https://" + std::string(verify_site_host()) + "/v/rcpt_0123456789abcdef");
}

// Positions are in millimetres; each row gives x, baseline, font, size and, for links, colour.
TEST(VerificationBlock, MethodsAndLink) {
  const Receipt r = testing::bare_receipt();
  PageOps ops;
  push_verification_block(ops, r);
  const std::string url = verify_url(r.receipt_id);
  const std::string host(verify_site_host());

  const testing::ExpectedText rows[] = {
      {"VERIFY THIS RECEIPT", 18, 82, Font::helvetica_bold, 13},
      {"(any of the methods below works offline)", 78, 82.5f, Font::helvetica_oblique, 8.5f},
      {"1.  Click", 18, 74.5f, Font::helvetica_bold, 10.5f},
      {url, 39, 74.5f, Font::courier, 10, colour::link_blue},
      {"2.  Type", 18, 67, Font::helvetica_bold, 10.5f},
      {"Code", 39, 67, Font::helvetica, 10},
      {"A1B2-C3D4-E5F6", 51, 67, Font::courier_bold, 11},
      {"at " + host + "/v", 88, 67, Font::helvetica, 10},
      {"3.  Drag", 18, 59.5f, Font::helvetica_bold, 10.5f},
      {"Drop this PDF onto", 39, 59.5f, Font::helvetica, 10},
      {host + "/verify", 74, 59.5f, Font::courier, 10, colour::link_blue},
      {"(the signed JSON receipt is embedded in this PDF \u2014 no internet needed)", 39, 55.5f,
       Font::helvetica_oblique, 8},
      {"or scan on mobile", 171, 55, Font::helvetica_oblique, 7.5f},
  };
  for (const auto& row : rows) testing::expect_drawn(ops, row);
  // One arrow is expected at x 34 on each method's baseline, taken in drawing order: Click, Type,
  // Drag.
  int arrows = 0;
  for (const auto& d : testing::drawn_texts(ops)) {
    if (d.text != "\u2192") continue;
    EXPECT_TRUE(drawn_at(d, 34, std::array{74.5f, 67.0f, 59.5f}[arrows++]));
    EXPECT_EQ(d.size, 10.5f);
  }
  EXPECT_EQ(arrows, 3);

  // The annotation follows the URL's line directly and is as wide as the
  // URL's characters × 1.7 mm.
  auto at_url = std::find(ops.begin(), ops.end(), PageOp{op::ShowText{url}});
  ASSERT_NE(at_url, ops.end());
  // Needed so that dereferencing at_url + 3 stays inside the list.
  ASSERT_GE(ops.end() - at_url, 4);
  const auto* link = std::get_if<op::LinkAnnotation>(&*(at_url + 3));
  ASSERT_NE(link, nullptr);
  // The box starts 1 mm below the baseline and is 4.5 mm tall. A 40-character URL would give a
  // width of 40 × 1.7 = 68 mm.
  EXPECT_EQ(*link, (op::LinkAnnotation{mm_to_pt(39), mm_to_pt(73.5f), mm_to_pt(static_cast<float>(url.size()) * 1.7f),
                                       mm_to_pt(4.5f), url}));
}

// Every square must lie in the 20 mm box spanning 172–192 mm across and 58–78 mm up. The 0.001 pt
// slack absorbs float rounding.
TEST(VerificationBlock, QrCodeIsOneSquarePerDarkModuleInItsBox) {
  const Receipt r = testing::bare_receipt();
  PageOps ops;
  push_verification_block(ops, r);
  const auto qr = encode_qr(verify_url(r.receipt_id));
  ASSERT_TRUE(qr);
  EXPECT_EQ(static_cast<size_t>(std::count(qr->dark.begin(), qr->dark.end(), true)), squares(ops).size());
  for (const auto& s : squares(ops)) {
    EXPECT_GE(s.x, mm_to_pt(172) - 0.001f);
    EXPECT_LE(s.x + s.w, mm_to_pt(192) + 0.001f);
    EXPECT_GE(s.y, mm_to_pt(58) - 0.001f);
    EXPECT_LE(s.y + s.h, mm_to_pt(78) + 0.001f);
  }
}

// With 29 modules over 20 mm, each module is 20/29 ≈ 0.69 mm. Row 0 sits at y = 58 + 28·m because
// y grows upward, so the first square drawn being top_left shows that rows are emitted top row
// first.
TEST(VerificationBlock, QrTopRowIsDrawnAtTheTop) {
  const auto qr = encode_qr(std::string(30, 'a'));  // 30 bytes need version 3 at level M
  ASSERT_TRUE(qr);
  ASSERT_EQ(qr->size, 29);
  PageOps ops;
  push_qr_code(ops, *qr, 172, 58, 20);
  // The save/restore pair around the black fill keeps the colour change from reaching later ops.
  ASSERT_TRUE(std::holds_alternative<op::SaveState>(ops.front()));
  ASSERT_EQ(std::get<op::SetFillColour>(ops[1]).c, colour::black);
  ASSERT_TRUE(std::holds_alternative<op::RestoreState>(ops.back()));
  const float m = 20.0f / 29;
  const auto all = squares(ops);
  // Row 0, column 0 and row 28, column 0 are finder-pattern corners.
  const op::FillRect top_left{mm_to_pt(172), mm_to_pt(58 + 28 * m), mm_to_pt(m), mm_to_pt(m)};
  const op::FillRect bottom_left{mm_to_pt(172), mm_to_pt(58), mm_to_pt(m), mm_to_pt(m)};
  EXPECT_EQ(all.front(), top_left);
  EXPECT_NE(std::find(all.begin(), all.end(), bottom_left), all.end());
}

TEST(VerificationBlock, UrlTooLongForAQrCodeDrawsNoSquares) {
  Receipt r = testing::bare_receipt();
  // An id of over 4000 bytes is more than a QR code can hold, so encode_qr fails. The caption is
  // still drawn.
  r.receipt_id = "rcpt_" + std::string(4000, 'x');
  PageOps ops;
  push_verification_block(ops, r);
  EXPECT_TRUE(squares(ops).empty());
  EXPECT_TRUE(find_text(ops, "or scan on mobile"));
  // The link's text is cut where it would cross the frame; its target is whole.
  const TextPart url{verify_url(r.receipt_id), true};
  // The clipped text is rebuilt with the same font, x position and size, then looked up among the
  // drawn ops.
  const std::string shown = fitted_text({&url, 1}, Font::courier, 39, 10);
  EXPECT_TRUE(shown.ends_with("x\u2026")) << shown;
  EXPECT_TRUE(find_text(ops, shown));
}

// Labels sit at 18 mm and values at 40 mm, 4 mm apart from 40 down to 28. Only the first 64
// characters of the signature are shown.
TEST(VerificationBlock, ProvenanceAndFooter) {
  Receipt r = testing::bare_receipt();
  const std::string signature = r.signed_root.signature_b64;
  PageOps ops;
  push_provenance_and_footer(ops, r);
  const Manifest& m = r.signed_root.manifest;
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Merkle root", m.merkle_root_hex},
      {"Log entry", r.log_entry_hash_hex},
      {"Signature", std::string_view(signature).substr(0, 64)},
      {"Public key", m.practitioner_pubkey_b64},
  };
  const float ys[] = {40, 36, 32, 28};
  for (size_t i = 0; i < 4; ++i) {
    auto label = find_text(ops, rows[i].first);
    auto value = find_text(ops, rows[i].second);
    ASSERT_TRUE(label && value) << rows[i].first;
    EXPECT_TRUE(drawn_at(*label, 18, ys[i]));
    EXPECT_TRUE(drawn_at(*value, 40, ys[i]));
    EXPECT_EQ(label->font, Font::helvetica_bold);
    EXPECT_EQ(value->font, Font::courier);
    EXPECT_EQ(value->colour, colour::provenance_grey);
    EXPECT_EQ(value->size, 7.5f);
  }
  auto heading = find_text(ops, "Cryptographic provenance");
  ASSERT_TRUE(heading);
  EXPECT_TRUE(drawn_at(*heading, 18, 45));
  auto footer = find_text(ops, "Receipt records metadata only. No document content was captured.");
  ASSERT_TRUE(footer);
  EXPECT_TRUE(drawn_at(*footer, 18, 15));
  // Exactly one rule is expected, at 50 mm, between the verify block and the heading.
  EXPECT_EQ(testing::rule_heights_pt(ops), testing::to_pt({50}));
}

TEST(VerificationBlock, ShortValuesAreShownWhole) {
  Receipt r = testing::bare_receipt();
  // The block still draws the code slot, as an empty string, at 51, 67 mm.
  r.log_entry_hash_hex = "a1b2c3d4e5f";  // 11 characters: no code
  r.signed_root.signature_b64 = "c2ln";
  PageOps ops;
  push_verification_block(ops, r);
  push_provenance_and_footer(ops, r);
  auto code = find_text(ops, "");
  ASSERT_TRUE(code);
  EXPECT_TRUE(drawn_at(*code, 51, 67));
  // A signature shorter than 64 characters appears uncut.
  EXPECT_TRUE(find_text(ops, "c2ln"));
}

// The foot built from few must equal the tail of the first page for both receipts, so 300 extra
// events neither move nor alter it.
TEST(VerificationBlock, DrawnLastAtItsFixedPlaceWhateverTheListsAbove) {
  Receipt few = testing::bare_receipt();
  Receipt many = few;
  for (int i = 0; i < 300; ++i) many.events.push_back(testing::proof_of(ContentCopied{"Safari", 1}));
  PageOps foot;
  push_verification_block(foot, few);
  push_provenance_and_footer(foot, few);
  for (const Receipt* r : {&few, &many}) {
    const PageOps page = receipt_pages(*r).front();
    // The page must have more ops than the foot, which also keeps page.end() − foot.size() inside
    // the page.
    ASSERT_GT(page.size(), foot.size());
    EXPECT_TRUE(std::equal(foot.begin(), foot.end(), page.end() - static_cast<std::ptrdiff_t>(foot.size())));
  }
}

}  // namespace
}  // namespace corvane
