/*
 * Tests the receipt helpers. document_key reduces a file name to a lowered stem for matching.
 * compute_coverage finds the event window and marks gaps as material unless they list the matter's
 * document as unchanged. The tests also cover the short-code formatter and the receipt JSON
 * writer's field order and nulls. at parses an RFC 3339 literal, and gap_with builds a one-hour
 * gap ending at 10:00 with the given unchanged files.
 */
#include "receipts/receipt.h"

#include "base/json_read.h"

#include <gtest/gtest.h>

#include <clocale>

namespace corvane {
namespace {

UtcTime at(const char* text) { return *parse_rfc3339(text); }

Event gap_with(std::vector<std::string> unchanged) {
  return Event{at("2025-03-01T10:00:00Z"), CoverageGap{at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00Z"),
                                                       "machine asleep or suspended", std::move(unchanged)}};
}

// document_key trims surrounding whitespace, drops the directory part along with trailing "/" or
// "/.", removes only the last extension, and lower-cases the result. ".env", a lone "/", ".." and
// "x/.." are kept as given, "draft." loses its dot, and "..." loses only its final dot.
TEST(DocumentKey, Stems) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"  Brief.DOCX \t", "brief"},
      {"brief.pdf", "brief"},
      {"Memo.final.PDF", "memo.final"},
      {"draft.", "draft"},
      {".env", ".env"},
      {"a/b/Report.txt", "report"},
      {"a/b/Report.txt/", "report"},
      {"a/b/Report.txt/.", "report"},
      {"", ""},
      {"/", "/"},
      {"..", ".."},
      {"x/..", "x/.."},
      {"\xc3\x89T\xc3\x89.doc", "\xc3\xa9t\xc3\xa9"},
      {"\xe2\x80\x83Notes\xe3\x80\x80", "notes"},
      {"...", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(document_key(c.in), c.key) << c.in;
}

// The full lower-case mapping, whatever locale the process runs under.
TEST(DocumentKey, LowersByTheFullMappingInAnyLocale) {
  // The name is copied into a string first, because the pointer setlocale returns may be
  // overwritten by the next call. The C locale then shows that the lowering does not depend on the
  // process locale.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"REPORT.TXT", "report"},
      {"\xc3\x89T\xc3\x89.doc", "\xc3\xa9t\xc3\xa9"},                                // ÉTÉ
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3.txt", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x82"},                      // ΣΟΣ: only the last is final
      {"\xc4\xb0stanbul.md", "i\xcc\x87stanbul"},                                    // İ: i and a combining dot
      {"Stra\xc3\x9f"
       "e.odt",
       "stra\xc3\x9f"
       "e"},                                   // ß stays
      {"A\xff\xc3\x89.txt", "a\xff\xc3\xa9"},  // a stray byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(document_key(c.in), c.key) << c.in;
  std::setlocale(LC_ALL, saved.c_str());
}

// A gap is immaterial only when a document is named and the gap lists it among its unchanged
// files. The names are compared through document_key, so "Brief.docx" matches "brief.DOCX". With
// no document named, the gap is always material. A material gap makes the state partial, an
// immaterial one leaves it full, and the reason is carried over unchanged.
TEST(Coverage, GapMateriality) {
  struct Case {
    std::optional<std::string> doc;
    std::vector<std::string> unchanged;
    bool material;
  } cases[] = {
      {std::nullopt, {"brief.docx"}, true},
      {"Brief.docx", {"brief.DOCX", "other.txt"}, false},
      {"Brief.docx", {"other.txt"}, true},
      {"Brief.docx", {}, true},
  };
  for (const auto& c : cases) {
    std::vector<Event> events = {Event{at("2025-03-01T09:30:00Z"), ContentCopied{"x", 1}}, gap_with(c.unchanged)};
    Coverage cov = compute_coverage(events, c.doc);
    ASSERT_EQ(cov.gaps.size(), 1u);
    EXPECT_EQ(cov.gaps[0].material, c.material);
    EXPECT_EQ(cov.state, c.material ? CoverageState::partial : CoverageState::full);
    EXPECT_EQ(cov.gaps[0].reason, "machine asleep or suspended");
  }
}

// The window runs from the earliest to the latest event timestamp, whatever order the events come
// in. With no gaps the state is full.
TEST(Coverage, WindowFromDisclosedTimestamps) {
  std::vector<Event> events = {{at("2025-03-01T10:05:00Z"), AppFocus{"a"}},
                               {at("2025-03-01T09:58:00Z"), AppFocus{"b"}},
                               {at("2025-03-01T10:01:00Z"), AppFocus{"c"}}};
  Coverage cov = compute_coverage(events, std::nullopt);
  EXPECT_EQ(cov.window_start, at("2025-03-01T09:58:00Z"));
  EXPECT_EQ(cov.window_end, at("2025-03-01T10:05:00Z"));
  EXPECT_TRUE(cov.gaps.empty());
  EXPECT_EQ(cov.state, CoverageState::full);
}

// The first twelve hex digits are upper-cased and split into groups of four. Extra digits are
// ignored, and fewer than twelve give an empty string.
TEST(ShortCode, Groups) {
  EXPECT_EQ(format_short_code("3f9ac0e1d2b4ffff"), "3F9A-C0E1-D2B4");
  EXPECT_EQ(format_short_code("3f9ac0e1d2b4"), "3F9A-C0E1-D2B4");
  EXPECT_EQ(format_short_code("3f9ac0e1d2b"), "");
}

// The receipt id is "rcpt_" followed by the first 16 hex digits of the log entry hash. The writer
// keeps a fixed field order and writes an absent matter_reference, identity and coverage as null.
// It escapes the newline in source_app, embeds each event as its canonical bytes, and the whole
// output must parse as JSON.
TEST(ReceiptJson, NullsAndOrder) {
  LogEntry entry;
  entry.seq = 4;
  entry.entry_hash_hex = "0123456789abcdef" + std::string(48, 'f');
  SignedRoot sr;
  sr.manifest = {"receipts.v1", "pk", "2025-03-01", 1, std::string(64, '1'), at("2025-03-01T09:00:00Z")};
  sr.signature_b64 = "sig";
  Event e{at("2025-03-01T09:00:00Z"), ContentCopied{"line\nfeed", 1}};
  EventProof p{e, std::string(64, '2'), {}, base64_encode(event_canonical_bytes(e))};
  Receipt r = build_receipt(entry, sr, {p}, std::nullopt, at("2025-03-01T09:01:00Z"));
  EXPECT_EQ(r.receipt_id, "rcpt_0123456789abcdef");
  EXPECT_EQ(r.log_seq, 4u);
  std::string out;
  write_receipt_json(r, out);
  std::string expected =
      "{\"receipt_id\":\"rcpt_0123456789abcdef\",\"matter_reference\":null,\"log_seq\":4,"
      "\"log_entry_hash_hex\":\"" +
      entry.entry_hash_hex +
      "\",\"signed_root\":{\"manifest\":{"
      "\"schema\":\"receipts.v1\",\"practitioner_pubkey_b64\":\"pk\",\"date\":\"2025-03-01\","
      "\"event_count\":1,\"merkle_root_hex\":\"" +
      std::string(64, '1') +
      "\",\"anchored_at\":\"2025-03-01T09:00:00Z\"},\"signature_b64\":\"sig\"},\"events\":[{"
      "\"event\":" +
      event_canonical_bytes(e) + ",\"leaf_hash_hex\":\"" + std::string(64, '2') +
      "\",\"path\":[],\"canonical_bytes_b64\":\"" + p.canonical_bytes_b64 +
      "\"}],\"generated_at\":\"2025-03-01T09:01:00Z\",\"identity\":null,\"coverage\":null}";
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("line\\nfeed"), std::string::npos);
  EXPECT_TRUE(parse_json_value(out).ok());
}

TEST(ReceiptJson, ProofPathsCoverageAndIdentity) {
  EventProof p;
  p.event = Event{at("2025-03-01T09:00:00Z"), AppFocus{"a"}};
  Hash32 s1, s2;
  s1.fill(0x11);
  s2.fill(0x22);
  p.path = {{s1, true}, {s2, false}};
  std::string out;
  write_event_proof_json(p, out);  // empty canonical bytes leave the key out
  // Each path step is written as a two-element array of the sibling's hex and its side. An empty
  // leaf_hash_hex is written as an empty string, not dropped.
  EXPECT_EQ(out, "{\"event\":" + event_canonical_bytes(p.event) + ",\"leaf_hash_hex\":\"\",\"path\":[[\"" +
                     std::string(64, '1') + "\",true],[\"" + std::string(64, '2') + "\",false]]}");

  Receipt r;
  r.matter_reference = "Brief.docx";
  // A lone gap with no unchanged files is material for Brief.docx, so the state is partial. The
  // window spans only the gap event's own timestamp, from 10:00 to 10:00.
  r.coverage = compute_coverage({gap_with({})}, std::string("Brief.docx"));
  IdentityCertificate cert;
  cert.claim.subject.regulator_id = "R1";
  r.identity = cert;
  std::string text;
  write_receipt_json(r, text);
  EXPECT_NE(
      text.find("\"coverage\":{\"state\":\"partial\",\"window_start\":\"2025-03-01T10:00:00Z\","
                "\"window_end\":\"2025-03-01T10:00:00Z\",\"gaps\":[{\"from\":\"2025-03-01T09:00:00Z\","
                "\"to\":\"2025-03-01T10:00:00Z\",\"reason\":\"machine asleep or suspended\",\"material\":true}]}}"),
      std::string::npos)
      << text;
  // Only regulator_id was set, so the check looks for it as the member that closes the subject.
  EXPECT_NE(text.find("\"regulator_id\":\"R1\"}"), std::string::npos);
  EXPECT_NE(text.find("\"matter_reference\":\"Brief.docx\""), std::string::npos);
}

}  // namespace
}  // namespace corvane
