// Receipts longer than one page, over-long texts and failures of the PDF
// library, read back through the operation lists and with the PDF tools.
#include "render/activity_lists.h"
#include "render/embed.h"
#include "render/page_ops_probe.h"
#include "render/pdf_probe.h"
#include "render/pdf_writer.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"
#include "render/verification_block.h"
#include "render/verify_site.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace corvane {
namespace {

using testing::drawn_texts;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::proof_of;
using testing::run_tool;
using ::testing::StartsWith;

// The number is zero-padded to four digits, so "file-0001.docx" through "file-0200.docx" are
// distinct.
std::string file_name(int i) { return fmt::format("file-{:04}.docx", i); }

// Every save has the same hash and a different name, so only the names tell the lines apart.
Receipt with_saves(Receipt r, int n) {
  for (int i = 1; i <= n; ++i) r.events.push_back(proof_of(FileSave{std::string(64, 'a'), "docx", file_name(i)}));
  return r;
}

TEST(ReceiptPages, FirstPageIsUnchangedWhileEverythingFits) {
  // Digests of the first page's operations as the one-page layout drew them.
  Receipt pastes = testing::bare_receipt();
  // 29 pastes, one fewer than one_too_many's 30, still fit on a single page.
  for (uint32_t i = 1; i <= 29; ++i) pastes.events.push_back(proof_of(ContentPasted{{}, {}, "App", {}, i}));
  Receipt copies = testing::full_receipt();
  copies.events.clear();
  for (uint32_t i = 1; i <= 24; ++i) copies.events.push_back(proof_of(ContentCopied{"Safari", i}));
  const std::pair<Receipt, std::string_view> cases[] = {
      {testing::full_receipt(), "1c2a1942b0e26029b396a345a2a2326d9d5f7108bfa457bc12e20d9da1250528"},
      {pastes, "cfeb4266e4fd66f4de0d222120af9591f4578953a8060e29ab9c1bbb196099e4"},
      {copies, "0923d262609ddfe7a1d78306befb2ee29d4678814bcec42465d8717ccfb72095"},
  };
  // Any change to the first page's operations changes its digest, so these cases pin the one-page
  // layout.
  for (const auto& [r, digest] : cases) {
    const auto pages = receipt_pages(r);
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_EQ(testing::ops_digest(pages.front()), digest) << r.events.size() << " events";
  }
}

struct PagingCase {
  std::string_view name;
  Receipt receipt;
  size_t pages;
};

// 70 material gaps on top of full_receipt's two, plus 10 saves, spill the lines onto 3 pages.
Receipt many_gaps() {
  Receipt r = testing::full_receipt();
  for (int i = 0; i < 70; ++i)
    r.coverage->gaps.push_back(
        testing::gap("2026-03-04T10:00:00Z", "2026-03-04T10:05:00Z", fmt::format("gap {}", i), true));
  return with_saves(r, 10);
}

Receipt many_citations() {
  Receipt r = testing::full_receipt();
  for (int i = 0; i < 80; ++i) {
    std::optional<std::string> url;
    // Citations where i is a multiple of 3 have no address: 27 of the 80 lack one and 53 have one.
    if (i % 3 != 0) url = fmt::format("https://caselaw.example/{}", i);
    r.events.push_back(proof_of(CitationLookup{fmt::format("cite {}", i), "caselaw", CitationVerdict::verified, url}));
  }
  return r;
}

// One paste more than the single-page pastes case, which is enough to push the lines onto a second
// page.
Receipt one_too_many() {
  Receipt r = testing::bare_receipt();
  for (uint32_t i = 1; i <= 30; ++i) r.events.push_back(proof_of(ContentPasted{{}, {}, "App", {}, i}));
  return r;
}

// Every list, gap and citation text in the order the page lays them down.
std::vector<std::string> expected_lines(const Receipt& r) {
  std::vector<std::string> out;
  if (r.coverage)
    for (const auto& g : r.coverage->gaps) out.push_back("(" + g.reason + ")");
  const ActivityLines lines = build_activity_lines(r.events);
  for (const auto* list : {&lines.ai_tool_use, &lines.copies, &lines.pastes, &lines.saved_files})
    for (const auto& l : *list) out.push_back("\u2022 " + l);
  for (const auto* c : lines.citations) {
    out.push_back(c->cite);
    if (c->canonical_url) out.push_back(*c->canonical_url);
  }
  return out;
}

// The closing parenthesis makes the gap match exact: "(gap 1)" is not found inside "... (gap 10)".
// Every other line must equal a drawn text in full.
bool is_listed(const std::string& drawn, const std::string& line) {
  return line.starts_with("(") ? drawn.starts_with("not monitored") && drawn.find(line) != std::string::npos
                               : drawn == line;
}

TEST(ReceiptPages, LinesStayAboveTheVerificationBlockAndEachIsOnOnePage) {
  const PagingCase cases[] = {
      {"one line too many", one_too_many(), 2},
      {"200 saved files", with_saves(testing::full_receipt(), 200), 5},
      {"gap lines past the page", many_gaps(), 3},
      {"citations with and without address", many_citations(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pages = receipt_pages(c.receipt);
    ASSERT_EQ(pages.size(), c.pages);

    // Page 1 ends with the verification block; nothing before it stands
    // lower than 2 mm above its rule.
    PageOps foot;
    // The foot is built on its own so that page 1 can be checked to end with exactly these
    // operations.
    push_verification_block(foot, c.receipt);
    push_provenance_and_footer(foot, c.receipt);
    const PageOps& first = pages.front();
    ASSERT_GT(first.size(), foot.size());
    const auto foot_start = first.end() - static_cast<std::ptrdiff_t>(foot.size());
    EXPECT_TRUE(std::equal(foot.begin(), foot.end(), foot_start));
    // Everything drawn before the foot must stand at or above 90 mm, 2 mm above the verification
    // block's rule at 88 mm.
    for (const auto& d : drawn_texts(PageOps(first.begin(), foot_start))) EXPECT_GE(d.y_pt, mm_to_pt(90)) << d.text;

    std::vector<std::string> drawn;  // every page's texts, in order
    for (size_t p = 0; p < pages.size(); ++p) {
      const auto texts = drawn_texts(p == 0 ? PageOps(first.begin(), foot_start) : pages[p]);
      if (p > 0) {
        // Each continuation page repeats the header: CORVANE first, the receipt ID fifth, and then
        // a "(continued)" heading at 18, 247.5 mm.
        ASSERT_GE(texts.size(), 6u);
        EXPECT_EQ(texts[0].text, "CORVANE");
        EXPECT_EQ(texts[4].text, c.receipt.receipt_id);
        EXPECT_THAT(texts[5].text, ::testing::EndsWith(" (continued)"));
        EXPECT_TRUE(testing::drawn_at(texts[5], 18, 247.5f));
      }
      for (const auto& d : texts) {
        // Nothing on any page may be drawn lower than 20 mm.
        EXPECT_GE(d.y_pt, mm_to_pt(20)) << d.text << " on page " << p + 1;
        drawn.push_back(d.text);
      }
    }
    // Each line once, in order; the rest are headings and frames.
    size_t at = 0;
    for (const auto& line : expected_lines(c.receipt)) {
      auto it = std::find_if(drawn.begin() + static_cast<std::ptrdiff_t>(at), drawn.end(),
                             [&](const std::string& d) { return is_listed(d, line); });
      ASSERT_NE(it, drawn.end()) << "missing or out of order: " << line;
      at = static_cast<size_t>(it - drawn.begin()) + 1;
      EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(), [&](const std::string& d) { return is_listed(d, line); }), 1)
          << line;
    }
  }
}

TEST(ReceiptPages, CitationAddressStaysWithItsVerdict) {
  const auto pages = receipt_pages(many_citations());
  for (const auto& page : pages) {
    const auto texts = drawn_texts(page);
    for (size_t i = 0; i < texts.size(); ++i) {
      // A citation line without an address draws no URL, so it is skipped here.
      if (!texts[i].text.starts_with("https://caselaw.example/")) continue;
      // verdict label, cite, address
      ASSERT_GE(i, 2u);
      EXPECT_THAT(texts[i - 2].text, StartsWith("[")) << texts[i].text;
    }
  }
}

class LongReceiptFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(LongReceiptFileTest, ToolsReadEveryLineOnItsPage) {
  // 200 saves make 5 pages.
  const Receipt r = with_saves(testing::full_receipt(), 200);
  const auto path = dir_ / "long.pdf";
  const std::string file = testing::file_of(r);
  testing::write_file(path, file);

  const auto check = run_tool({"qpdf", "--check", path.string()});
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out;  // 3: the JSON after %%EOF
  const auto info = run_tool({"pdfinfo", path.string()});
  EXPECT_THAT(info.out, HasSubstr("Title:           Corvane \u2014 AI-Use Attestation\n"));
  EXPECT_THAT(info.out, HasSubstr("Pages:           5\n"));
  // The link stands on page 1 alone.
  const auto urls = run_tool({"pdfinfo", "-url", path.string()});
  EXPECT_THAT(urls.out, HasSubstr("\n   1  Annotation    " + verify_url(r.receipt_id) + "\n"));
  // The output is one header line and one annotation line, so exactly one link exists in the file.
  EXPECT_EQ(std::count(urls.out.begin(), urls.out.end(), '\n'), 2) << urls.out;

  // Each file name on exactly one page; page 1 has none in the
  // verification block's area (below its rule at 88 mm).
  std::map<std::string, int> seen;
  for (int p = 1; p <= 5; ++p) {
    const auto one = dir_ / fmt::format("p{}.pdf", p);
    // status % 3 == 0 accepts both a clean run (0) and one with warnings only (3).
    ASSERT_EQ(run_tool({"qpdf", path.string(), "--pages", ".", std::to_string(p), "--", one.string()}).status % 3, 0);
    for (const auto& w : testing::pdftotext_words(one)) {
      if (!w.text.starts_with("file-")) continue;
      ++seen[w.text];
      if (p == 1) {
        // pdftotext measures y from the top: 841.89 − 88 × 2.834646 ≈ 592.44 pt, so every file
        // name must end above the 88 mm rule.
        EXPECT_LT(w.y_max, 841.89 - 88 * 2.834646) << w.text;
      }
    }
    if (p > 1) {
      const auto text = run_tool({"pdftotext", one.string(), "-"});
      // Continuation pages carry the continued heading and never the verification block.
      EXPECT_THAT(text.out, HasSubstr("Activity (continued)"));
      EXPECT_THAT(text.out, Not(HasSubstr("VERIFY THIS RECEIPT")));
    }
  }
  // Each of the 200 file names must be found, each on exactly one page.
  ASSERT_EQ(seen.size(), 200u);
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;

  // The receipt JSON still follows the PDF's end marker, whole.
  std::string json;
  write_receipt_json(r, json);
  // Embedding writes the same JSON that write_receipt_json produces for the receipt, unchanged.
  EXPECT_EQ(testing::cut_receipt_json(file), json);
}

TEST_F(LongReceiptFileTest, TextLongerThanTheLibraryTakesIsCutWithAnEllipsis) {
  Receipt r = testing::full_receipt();
  // 70,000 characters is more than the PDF library takes in one string, so both the title and the
  // matter have to be cut before drawing.
  const std::string title = "Title " + std::string(70'000, 'T');
  r.events.push_back(proof_of(ContentPasted{"Safari", {}, "Editor", title, 5}));
  r.matter_reference = std::string(70'000, 'M');
  const auto path = dir_ / "title.pdf";
  const std::string file = testing::file_of(r);
  ASSERT_FALSE(file.empty());
  // Drops everything from the JSON marker on. If the marker is missing, find returns npos and the
  // whole file is kept.
  const std::string pdf = file.substr(0, file.find("\n%%RECEIPT-JSON-V1\n"));
  EXPECT_THAT(pdf, StartsWith("%PDF-"));
  EXPECT_EQ(pdf.find(std::string(64, '\0')), std::string::npos) << "a run of zero bytes";
  testing::write_file(path, file);
  const auto check = run_tool({"qpdf", "--check", path.string()});
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out;

  const auto text = run_tool({"pdftotext", path.string(), "-"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("Editor \u2014 Title TTTT"));
  // The title is cut with "…" (0x85, written \205) before its count (the
  // parentheses written \050 and \051); the matter at its end.
  EXPECT_NE(pdf.find("TTT\\205  \\0505 chars\\051) Tj"), std::string::npos);
  EXPECT_NE(pdf.find("MMM\\205) Tj"), std::string::npos);
  // No run of 1000 'T's remains, so the title was cut far short of its full length.
  EXPECT_EQ(pdf.find(std::string(1000, 'T')), std::string::npos);
  // The signed JSON keeps the whole title.
  EXPECT_THAT(testing::cut_receipt_json(file), HasSubstr(title));
}

TEST(PdfLibraryFailure, IsAnErrorAndNoBytes) {
  // A text over the library's string limit, handed past push_text's cut.
  PageOps ops;
  // These operations go straight into the list, skipping push_text, so nothing cuts the text. Page
  // 1 is empty and page 2 holds the oversized string.
  ops.emplace_back(op::BeginText{});
  ops.emplace_back(op::SetFont{Font::helvetica, 9});
  ops.emplace_back(op::ShowText{std::string(70'000, 'x')});
  ops.emplace_back(op::EndText{});
  PdfWriter writer("t", kPageWidthMm, kPageHeightMm);
  writer.add_page({});
  writer.add_page(ops);
  const auto pdf = writer.finish();
  ASSERT_FALSE(pdf.ok());
  EXPECT_THAT(pdf.error().message, HasSubstr("PDF library error 0x105B"));

  // A receipt whose link target the library cannot hold fails whole: the
  // file's sink is never called.
  Receipt r = testing::full_receipt();
  // The receipt ID goes into the verify link's target, so an ID this long cannot be held by the
  // library.
  r.receipt_id = "rcpt_" + std::string(70'000, 'x');
  EXPECT_FALSE(render_receipt_pdf(r).ok());
  int calls = 0;
  // The sink counts its calls; zero calls shows that the render fails before any byte is handed
  // over.
  const Status st = stream_receipt_file(r, [&calls](std::string_view) {
    ++calls;
    return ok_status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().display_chain(), StartsWith("render receipt PDF: PDF library error 0x"));
  EXPECT_EQ(calls, 0);
  // Embedding fails the same way, rather than giving a file without its PDF.
  EXPECT_FALSE(embed_receipt_json(r).ok());
}

}  // namespace
}  // namespace corvane
