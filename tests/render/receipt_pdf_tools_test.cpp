// The receipt file read back with the tools a person and a verifier use:
// qpdf, poppler-utils (pdfinfo, pdftotext, pdftoppm) and zbarimg.
#include "render/embed.h"
#include "render/pdf_probe.h"
#include "render/qr.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"
#include "render/verify_site.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_tool;

constexpr double kPageHeightPt = 841.88983;

class ReceiptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receipt_ = testing::full_receipt();
    pdf_ = dir_ / "page.pdf";
    file_ = dir_ / "Corvane-receipt-A1B2C3D4E5F6.pdf";
    testing::write_file(pdf_, testing::pdf_of(receipt_));
    testing::write_file(file_, testing::file_of(receipt_));
  }

  testing::TempDir dir_;
  Receipt receipt_;
  std::filesystem::path pdf_;
  std::filesystem::path file_;
};

TEST_F(ReceiptFileTest, QpdfFindsNoErrors) {
  const auto page = run_tool({"qpdf", "--check", pdf_.string()});
  EXPECT_EQ(page.status, 0) << page.out;
  EXPECT_THAT(page.out, HasSubstr("No syntax or stream encoding errors found"));
  // With the JSON after %%EOF qpdf no longer finds startxref in the last
  // kilobyte and rebuilds the table: warnings (3), never errors (2).
  const auto file = run_tool({"qpdf", "--check", file_.string()});
  EXPECT_TRUE(file.status == 0 || file.status == 3) << file.status << file.out;
}

TEST_F(ReceiptFileTest, DocumentInformationIsTitleAndFixedDatesOnly) {
  const auto info = run_tool({"pdfinfo", "-isodates", file_.string()});
  ASSERT_EQ(info.status, 0);
  EXPECT_THAT(info.out, HasSubstr("Title:           Corvane \u2014 AI-Use Attestation\n"));
  EXPECT_THAT(info.out, HasSubstr("CreationDate:    1970-01-01T00:00:00Z\n"));
  EXPECT_THAT(info.out, HasSubstr("ModDate:         1970-01-01T00:00:00Z\n"));
  EXPECT_THAT(info.out, HasSubstr("Pages:           1\n"));
  EXPECT_THAT(info.out, HasSubstr("Page size:       595.276 x 841.89 pts (A4)\n"));
  for (const char* key : {"Producer:", "Creator:", "Author:", "Subject:", "Keywords:"})
    EXPECT_THAT(info.out, Not(HasSubstr(key)));

  // Poppler shows the defaults either way; the page states all three.
  const std::string bytes = testing::read_file(file_);
  for (const char* box : {"/MediaBox", "/CropBox", "/TrimBox"})
    EXPECT_THAT(bytes, HasSubstr(std::string(box) + " [ 0 0 595.27563 841.88983 ]"));

  const auto urls = run_tool({"pdfinfo", "-url", file_.string()});
  EXPECT_THAT(urls.out, HasSubstr("Annotation    " + verify_url(receipt_.receipt_id) + "\n"));
}

TEST_F(ReceiptFileTest, TextStandsAtItsPositions) {
  const auto words = testing::pdftotext_words(file_);
  struct At {
    std::string_view word;
    float x, y;  // mm, baseline
  };
  const At expected[] = {
      {"CORVANE", 18, 279},
      {"prototype", 0, 280.5f},
      {"rcpt_0123456789abcdef", 56, 261.5f},
      {"Brief.docx", 56, 256.5f},
      {"Practitioner", 18, 241.5f},
      {"q83vEjRWeJCrze8S\u2026", 56, 241.5f},
      {"Coverage", 18, 227.5f},
      {"Partial", 56, 227.5f},
      {"not", 56, 222.5f},
      {"Activity", 18, 205.5f},
      {"\u2022", 22, 195},  // first item of "AI tool usage"
      {"assistant", 0, 195},
      {"(AI", 0, 185},  // first copy line, marked AI
      {"[VERIFIED]", 22, 0},
      {"VERIFY", 18, 82},
      {"A1B2-C3D4-E5F6", 51, 67},
      {"Merkle", 18, 40},
      {receipt_.signed_root.manifest.merkle_root_hex, 40, 40},
      {receipt_.signed_root.manifest.practitioner_pubkey_b64, 40, 28},
      {"metadata", 0, 15},
  };
  for (const auto& e : expected) {
    // The word of that text whose box holds the baseline (or the first).
    const double baseline = kPageHeightPt - e.y * 2.834646;
    auto w = std::find_if(words.begin(), words.end(), [&](const auto& w) {
      return w.text == e.word && (e.y == 0 || (w.y_min < baseline && w.y_max > baseline));
    });
    ASSERT_NE(w, words.end()) << e.word << " at y " << e.y;
    if (e.x != 0) {
      EXPECT_NEAR(w->x_min, e.x * 2.834646, 0.01) << e.word;
    }
  }
}

TEST_F(ReceiptFileTest, ArrowAndTypographicCharactersReadBack) {
  const auto text = run_tool({"pdftotext", "-layout", file_.string(), "-"});
  EXPECT_THAT(text.out, HasSubstr("claude.ai -> pasteboard (1234 chars) (AI source)"));
  EXPECT_THAT(text.out, HasSubstr("not monitored 2026-03-04 23:50 -> 00:10 UTC (machine asleep or suspended)"));
  EXPECT_THAT(text.out, HasSubstr("TextEdit \u2014 Brief"));
  EXPECT_THAT(text.out, HasSubstr("(sha256 0123456789abcdef\u2026)"));
}

TEST_F(ReceiptFileTest, QrCodeScansToTheVerifyUrl) {
  const auto prefix = dir_ / "page";
  ASSERT_EQ(run_tool({"pdftoppm", "-r", "150", "-png", "-singlefile", file_.string(), prefix.string()}).status, 0);
  const auto scan = run_tool({"zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", prefix.string() + ".png"});
  EXPECT_EQ(scan.status, 0);
  EXPECT_EQ(scan.out, verify_url(receipt_.receipt_id) + "\n");
}

TEST_F(ReceiptFileTest, ContentStreamHoldsTheOperationsInOrder) {
  const auto ops = testing::parse_content_stream(testing::page_content_stream(file_, dir_.path()));
  ASSERT_FALSE(ops.empty());

  // A line of text: q BT Td Tf TL rg Tj ET Q.
  auto tj = std::find_if(ops.begin(), ops.end(), [](const auto& o) {
    return o.op == "Tj" && o.operands == std::vector<std::string>{"(CORVANE)"};
  });
  ASSERT_NE(tj, ops.end());
  ASSERT_GE(tj - ops.begin(), 6);
  std::vector<std::string> names;
  for (auto it = tj - 6; it != tj + 3; ++it) names.push_back(it->op);
  EXPECT_EQ(names, (std::vector<std::string>{"q", "BT", "Td", "Tf", "TL", "rg", "Tj", "ET", "Q"}));
  EXPECT_EQ((tj - 4)->operands, (std::vector<std::string>{"51.02363", "790.86621"}));
  EXPECT_EQ((tj - 3)->operands.at(1), "22");
  EXPECT_EQ((tj - 2)->operands, std::vector<std::string>{"24"});
  EXPECT_EQ((tj - 1)->operands, (std::vector<std::string>{"0", "0", "0"}));

  // The QR code: one "re f" per dark module inside 172–192 × 58–78 mm.
  size_t squares = 0;
  for (size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].op != "re") continue;
    EXPECT_EQ(ops[i + 1].op, "f");
    const double x = std::stod(ops[i].operands[0]) / 2.834646, y = std::stod(ops[i].operands[1]) / 2.834646;
    const double side = std::stod(ops[i].operands[2]) / 2.834646;
    EXPECT_GE(x, 172 - 1e-3);
    EXPECT_LE(x + side, 192 + 1e-3);
    EXPECT_GE(y, 58 - 1e-3);
    EXPECT_LE(y + side, 78 + 1e-3);
    ++squares;
  }
  const auto qr = encode_qr(verify_url(receipt_.receipt_id));
  ASSERT_TRUE(qr);
  EXPECT_EQ(squares, static_cast<size_t>(std::count(qr->dark.begin(), qr->dark.end(), true)));

  // The link: the whole URL as target, no border, no colour, inverting.
  const std::string bytes = testing::read_file(file_);
  for (const char* part : {"/Subtype /Link", "/S /URI", "/Border [ 0 0 0 ]", "/C [ ]", "/H /I"})
    EXPECT_THAT(bytes, HasSubstr(part));
}

// The lines pdftotext finds on a page (words of one baseline band, left to
// right, joined by one space), top to bottom, every page after the other.
std::vector<std::string> text_lines(const std::vector<testing::BboxWord>& words) {
  std::vector<std::vector<testing::BboxWord>> lines;
  for (const auto& w : words) {
    if (lines.empty() || std::abs(lines.back().front().y_min - w.y_min) > 1) lines.emplace_back();
    lines.back().push_back(w);
  }
  std::vector<std::string> out;
  for (auto& line : lines) {
    std::sort(line.begin(), line.end(), [](const auto& a, const auto& b) { return a.x_min < b.x_min; });
    std::string text;
    for (const auto& w : line) text += (text.empty() ? "" : " ") + w.text;
    out.push_back(std::move(text));
  }
  return out;
}

// Names too long for the page are cut where they would cross the frame's
// right edge (192 mm), on every page; what follows them on their line (the
// digest, the count, the verdict) stays whole. The page used to draw a
// 240-character file name out to 597 pt, past the page's 595 pt.
TEST(ReceiptFileFit, LongNamesAreCutInsideTheFrameAndTheirProofStays) {
  Receipt r = testing::bare_receipt();
  const std::string name = std::string(236, 'n') + ".pdf";
  const std::string hash = "fedcba9876543210" + std::string(48, '0');
  r.matter_reference = std::string(240, 'M');
  const GapEntry gap = testing::gap("2026-03-04T11:00:00Z", "2026-03-04T11:05:00Z", std::string(200, 'r'), false);
  r.coverage = testing::coverage_with(CoverageState::full, {gap});
  r.events.push_back(testing::proof_of(ContentCopied{std::string(200, 'S'), 1234}));
  r.events.push_back(
      testing::proof_of(ContentPasted{"claude.ai", 42, std::string(80, 'A'), std::string(200, 'W'), 57}));
  r.events.push_back(testing::proof_of(AiToolUse{std::string(200, 't'), 1, 2}));
  r.events.push_back(testing::proof_of(
      CitationLookup{std::string(200, 'c'), "src", CitationVerdict::not_found, "https://" + std::string(200, 'u')}));
  // Enough saves of the long name to reach a continuation page.
  for (int i = 0; i < 40; ++i) r.events.push_back(testing::proof_of(FileSave{hash, "pdf", name}));
  testing::TempDir dir;
  const auto path = dir / "long-names.pdf";
  const std::string file = testing::file_of(r);
  testing::write_file(path, file);
  ASSERT_THAT(run_tool({"pdfinfo", path.string()}).out, HasSubstr("Pages:           2\n"));

  const auto words = testing::pdftotext_words(path);
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) EXPECT_LE(w.x_max, 192 * 2.834646 + 0.01) << w.text;

  const auto lines = text_lines(words);
  struct Expected {
    std::string_view starts, ends;
    size_t count;
  };
  const Expected expected[] = {
      {"Matter MMMM", "MMMM\u2026", 1},
      {"not monitored 2026-03-04 11:00 -> 11:05 UTC (rrrr", "rrrr\u2026) \u2014 document unchanged, immaterial", 1},
      {"\u2022 tttt", "tttt\u2026 \u2014 1 chars in, 2 chars out", 1},
      {"\u2022 SSSS", "SSSS\u2026 -> pasteboard (1234 chars)", 1},
      // The title goes first, then the application; the AI source and its age stay.
      {"\u2022 claude.ai (42s before paste) -> AAAA", "AAAA\u2026 \u2014 \u2026 (57 chars)", 1},
      {"\u2022 nnnn", "nnnn\u2026 (sha256 fedcba9876543210\u2026)", 40},
      {"[NOT FOUND] cccc", "cccc\u2026", 1},
      {"https://uuuu", "uuuu\u2026", 1},
  };
  for (const auto& e : expected) {
    size_t found = 0;
    for (const auto& line : lines) {
      if (!line.starts_with(e.starts)) continue;
      ++found;
      EXPECT_TRUE(line.ends_with(e.ends)) << line;
    }
    EXPECT_EQ(found, e.count) << e.starts;
  }
  // The signed JSON keeps every name whole.
  const std::string json = testing::cut_receipt_json(file);
  for (const auto& whole : {name, std::string(200, 'W'), std::string(200, 'r'), std::string(240, 'M')})
    EXPECT_THAT(json, HasSubstr(whole));
}

TEST(ReceiptFileBadInput, AnyContentRendersToAValidPage) {
  Receipt r = testing::full_receipt();
  const std::string odd =
      std::string("ctl\x01\x1f\t\n\r\x7f nul") + '\0' + "bad\xff\xc3 utf \xf0\x9f\x98\x80 \u4e2d (x) \\";
  r.receipt_id = odd;
  r.matter_reference = std::string(5000, 'M') + odd;
  r.log_entry_hash_hex = "";
  r.signed_root.signature_b64 = "";
  r.signed_root.manifest = Manifest{};
  r.signed_root.manifest.anchored_at = UtcTime::min();
  r.generated_at = UtcTime::max();
  r.coverage->gaps.push_back({UtcTime::min(), UtcTime::max(), odd, true});
  for (int i = 0; i < 3000; ++i) {
    r.events.push_back(testing::proof_of(ContentPasted{odd, 1, "", odd, 1}));
    r.events.push_back(testing::proof_of(CitationLookup{odd, odd, CitationVerdict::unverifiable, ""}));
    r.events.push_back(testing::proof_of(FileSave{"", "", ""}));
  }
  testing::TempDir dir;
  const auto path = dir / "odd.pdf";
  testing::write_file(path, testing::pdf_of(r));
  const auto check = run_tool({"qpdf", "--check", path.string()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(run_tool({"pdftotext", path.string(), "/dev/null"}).status, 0);
}

}  // namespace
}  // namespace corvane
