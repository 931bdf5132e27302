// The activity lists and citation verdicts in the middle of the page.
#include "render/activity_lists.h"

#include "receipts/ai_hosts.h"
#include "render/page_ops_probe.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace corvane {
namespace {

using testing::drawn_at;
using ::testing::ElementsAre;
using testing::find_text;
using testing::proof_of;

// Every rule's canonical host is matched exactly: case, a subdomain, a leading space and a
// trailing dot all make a miss. The multiset of the distinct canonical hosts' lengths pins the
// set, so adding, dropping or renaming a host fails the test.
TEST(AiHosts, ExactMatchOnly) {
  for (const auto& rule : kAiHostRules) EXPECT_TRUE(is_ai_host(rule.canonical_host)) << rule.canonical_host;
  std::set<std::string_view> canonical;
  for (const auto& rule : kAiHostRules) canonical.insert(rule.canonical_host);
  std::multiset<size_t> lengths;
  for (auto h : canonical) lengths.insert(h.size());
  EXPECT_EQ(lengths, (std::multiset<size_t>{9, 9, 11, 13, 15, 17, 21}));

  const std::string_view misses[] = {"Claude.ai", "www.claude.ai", " claude.ai", "claude.ai.", "chat.openai.com",
                                     "",          "Safari"};
  for (auto m : misses) EXPECT_FALSE(is_ai_host(m)) << m;
  // The earlier host is a classification rule, not a canonical host.
  for (const auto& a : kAiHostRules) {
    for (const auto& b : kAiHostRules) {
      // Rules are compared by address, so each ordered pair is checked once and a rule is never
      // checked against itself.
      if (&a != &b) {
        EXPECT_FALSE(a.suffix.ends_with(b.suffix)) << a.suffix << " / " << b.suffix;
      }
    }
  }
}

// One event and the single line of text it must produce.
struct LineCase {
  std::string_view name;
  EventKind kind;
  std::string_view line;
};

TEST(ActivityLines, LineTexts) {
  const std::string hash = "0123456789abcdef" + std::string(48, '9');
  // The "(AI source)" tag and the source's age appear only for an exact AI host. A hash is cut to
  // its first 16 characters plus an ellipsis, and a shorter hash keeps the ellipsis. An empty
  // basename leaves only the extension. An empty title is dropped like a missing one. The count
  // prints up to the largest 32-bit value.
  const LineCase cases[] = {
      {"ai tool", AiToolUse{"assistant", 120, 2048}, "assistant  \u2014  120 chars in, 2048 chars out"},
      {"copy", ContentCopied{"Safari", 1234}, "Safari  \u2192  pasteboard  (1234 chars)"},
      {"ai copy", ContentCopied{"claude.ai", 7}, "claude.ai  \u2192  pasteboard  (7 chars)  (AI source)"},
      {"case differs", ContentCopied{"Claude.AI", 7}, "Claude.AI  \u2192  pasteboard  (7 chars)"},
      {"subdomain", ContentCopied{"www.claude.ai", 7}, "www.claude.ai  \u2192  pasteboard  (7 chars)"},
      {"old paste", Paste{"Notes", "Mail", 4294967295u}, "Notes  \u2192  Mail  (4294967295 chars)"},
      {"unknown source", ContentPasted{{}, {}, "TextEdit", {}, 57}, "(unknown source)  \u2192  TextEdit  (57 chars)"},
      {"with title", ContentPasted{{}, {}, "TextEdit", "Notes", 57},
       "(unknown source)  \u2192  TextEdit \u2014 Notes  (57 chars)"},
      {"empty title", ContentPasted{{}, {}, "TextEdit", "", 57}, "(unknown source)  \u2192  TextEdit  (57 chars)"},
      {"ai source age", ContentPasted{"chatgpt.com", 42, "Word", {}, 3},
       "chatgpt.com  (42s before paste)  \u2192  Word  (3 chars)"},
      {"age of other source", ContentPasted{"Safari", 42, "Word", {}, 3}, "Safari  \u2192  Word  (3 chars)"},
      {"ai source without age", ContentPasted{"chatgpt.com", {}, "Word", {}, 3},
       "chatgpt.com  \u2192  Word  (3 chars)"},
      {"saved", FileSave{hash, "docx", "report.docx"}, "report.docx  (sha256 0123456789abcdef\u2026)"},
      {"no basename", FileSave{hash, "txt", ""}, ".txt  (sha256 0123456789abcdef\u2026)"},
      {"short hash", FileSave{"abc", "txt", "a.txt"}, "a.txt  (sha256 abc\u2026)"},
  };
  for (const auto& c : cases) {
    // The four lists are joined, so the check is that exactly one line is made in total, whichever
    // list it lands in.
    const ActivityLines lines = build_activity_lines({proof_of(c.kind)});
    std::vector<std::string> all;
    for (const auto* list : {&lines.ai_tool_use, &lines.copies, &lines.pastes, &lines.saved_files})
      all.insert(all.end(), list->begin(), list->end());
    EXPECT_THAT(all, ElementsAre(std::string(c.line))) << c.name;
  }
}

TEST(ActivityLines, UnlistedKindsDrawOnlyTheHeading) {
  // None of these kinds has a list, so only the block heading is drawn.
  const std::vector<EventProof> events = {proof_of(AppFocus{"x"}), proof_of(BrowserNav{"example.com"}),
                                          proof_of(CoverageGap{{}, {}, "r", {}})};
  PageFlow flow(227.5f);
  push_activity_block(flow, events);
  // The flow drops 6 mm below the heading (227.5 to 221.5) even when no list follows.
  EXPECT_EQ(flow.y, 221.5f);
  const auto texts = testing::drawn_texts(flow.ops());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Activity covered by this receipt");
  EXPECT_EQ(texts[0].font, Font::helvetica_bold);
  EXPECT_EQ(texts[0].size, 12);
  EXPECT_TRUE(drawn_at(texts[0], 18, 227.5f));
}

TEST(ActivityLines, ListsFollowEachOtherInOrder) {
  // The events are given in a different order from the drawn lists: saved files come first here
  // but are drawn last.
  const std::vector<EventProof> events = {
      proof_of(FileSave{"aa", "txt", "late.txt"}), proof_of(ContentPasted{{}, {}, "A", {}, 1}),
      proof_of(ContentCopied{"Safari", 1}),        proof_of(Paste{"B", "C", 2}),
      proof_of(AiToolUse{"assistant", 1, 2}),
  };
  PageFlow flow(200);
  push_activity_block(flow, events);
  const PageOps& ops = flow.ops();
  // Heading 200; each list: heading, items 4.5 apart, 1 mm after the last.
  const std::pair<std::string_view, float> at[] = {
      {"AI tool usage", 194},
      {"\u2022 assistant  \u2014  1 chars in, 2 chars out", 189.5f},
      {"Content copied (pasteboard)", 184},
      {"Paste events", 174},
      {"\u2022 (unknown source)  \u2192  A  (1 chars)", 169.5f},
      {"\u2022 B  \u2192  C  (2 chars)", 165},
      {"Files saved", 159.5f},
  };
  for (const auto& [text, y] : at) {
    auto d = find_text(ops, text);
    ASSERT_TRUE(d) << text;
    // Bulleted items are indented to 22 mm and headings sit at 18 mm.
    EXPECT_TRUE(drawn_at(*d, text.starts_with("\u2022") ? 22 : 18, y)) << text;
  }
}

// The first list drawn gets the usual 6 mm step under the heading, even when it is the saved-files
// list.
TEST(ActivityLines, OnlySavedFilesStandSixBelowTheHeading) {
  PageFlow flow(227.5f);
  push_activity_block(flow, {proof_of(FileSave{"aa", "txt", "a.txt"})});
  const PageOps& ops = flow.ops();
  auto d = find_text(ops, "Files saved");
  ASSERT_TRUE(d);
  EXPECT_TRUE(drawn_at(*d, 18, 221.5f));
  EXPECT_FALSE(find_text(ops, "Paste events"));
}

TEST(ActivityLines, CitationVerdicts) {
  const std::vector<EventProof> events = {
      proof_of(CitationLookup{"[2024] UKSC 1", "src", CitationVerdict::verified, "https://x.example/1"}),
      proof_of(CitationLookup{"Smith v Jones", "src", CitationVerdict::parties_mismatch, {}}),
      proof_of(CitationLookup{"A", "src", CitationVerdict::not_found, ""}),
      proof_of(CitationLookup{"B", "src", CitationVerdict::unverifiable, {}}),
  };
  PageFlow flow(100);
  push_activity_block(flow, events);
  const PageOps& ops = flow.ops();
  const float end = flow.y;
  // The verdict heading stands 6 mm below a flow that starts at 100 mm, and its rows start 5 mm
  // lower, at 89.
  const float y = 94 - 5;  // below the verdict heading
  auto heading = find_text(ops, "Citation verdicts (verified against Find Case Law)");
  ASSERT_TRUE(heading);
  EXPECT_TRUE(drawn_at(*heading, 18, 94));
  EXPECT_EQ(heading->size, 10);
  // A URL line sits 4 mm under its row, and the next row sits 5 mm under the last line drawn. No
  // URL adds no line (89, 85, then 80 for the second row), while an empty URL still takes a line
  // (75, 71, then 66).
  const testing::ExpectedText rows[] = {
      {"[VERIFIED]", 22, y, Font::helvetica_bold, 9.5f, {0.1f, 0.55f, 0.2f}},
      {"[2024] UKSC 1", 50, y, Font::helvetica, 9.5f},
      {"https://x.example/1", 50, y - 4, Font::courier, 7.5f},
      {"[PARTIES MISMATCH]", 22, y - 9, Font::helvetica_bold, 9.5f, {0.85f, 0.45f, 0.05f}},
      {"[NOT FOUND]", 22, y - 14, Font::helvetica_bold, 9.5f, {0.8f, 0.1f, 0.1f}},
      {"", 50, y - 18, Font::courier, 7.5f},  // an empty URL is still a line
      {"[UNVERIFIABLE]", 22, y - 23, Font::helvetica_bold, 9.5f, {0.45f, 0.45f, 0.45f}},
  };
  for (const auto& row : rows) testing::expect_drawn(ops, row);
  // The flow ends 5 mm below the last row: 89 - 28 = 61.
  EXPECT_EQ(end, y - 28);
  EXPECT_FALSE(find_text(ops, "src")) << "the lookup's source is not shown";
}

TEST(ActivityLines, LongListsContinueOnFurtherPages) {
  Receipt r = testing::bare_receipt();
  // Sixty pastes overflow the first page.
  for (uint32_t i = 1; i <= 60; ++i) r.events.push_back(proof_of(ContentPasted{{}, {}, "App", {}, i}));
  const std::vector<PageOps> pages = receipt_pages(r);
  ASSERT_EQ(pages.size(), 2u);
  auto item = [](uint32_t i) { return fmt::format("\u2022 (unknown source)  \u2192  App  ({} chars)", i); };
  // 29 items stand above the verification block; the 30th goes on page 2
  // under the header, the Receipt ID, the continued heading and its list's title.
  const std::tuple<size_t, std::string, float, float> at[] = {
      {0, item(1), 22, 217},
      {0, item(29), 22, 91},
      {0, "VERIFY THIS RECEIPT", 18, 82},
      {1, "CORVANE", 18, 279},
      {1, "rcpt_0123456789abcdef", 56, 261.5f},
      {1, "Activity (continued)", 18, 247.5f},
      {1, "Paste events", 18, 241.5f},
      {1, item(30), 22, 237},
      {1, item(60), 22, 102},
  };
  for (const auto& [page, text, x, y] : at) {
    auto d = find_text(pages[page], text);
    ASSERT_TRUE(d) << text << " on page " << page + 1;
    EXPECT_TRUE(drawn_at(*d, x, y)) << text;
  }
  EXPECT_FALSE(find_text(pages[0], item(30)));
  EXPECT_FALSE(find_text(pages[1], item(29)));
  EXPECT_FALSE(find_text(pages[1], "VERIFY THIS RECEIPT")) << "the verification block stands on page 1 only";
}

}  // namespace
}  // namespace corvane
