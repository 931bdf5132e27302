// Receipts for the page tests, built field by field (no issuing).
#pragma once

#include "base/datetime.h"
#include "receipts/receipt.h"
#include "render/embed.h"
#include "render/receipt_pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

// Parses an RFC 3339 text; on a parse failure it records a non-fatal test failure that names the
// text and returns a default UtcTime, so the rest of the test still runs.
inline UtcTime at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : UtcTime{};
}

// The default time, 10:00, falls inside the 08:00–12:00 window that coverage_with sets. The leaf
// hash is 64 hex characters, the length of a hex SHA-256 digest.
inline EventProof proof_of(EventKind kind, std::string_view time = "2026-03-04T10:00:00Z") {
  EventProof p;
  p.event = Event{at(time), std::move(kind)};
  p.leaf_hash_hex = std::string(64, 'e');
  p.canonical_bytes_b64 = "e30=";
  return p;
}

// The window is fixed to 08:00–12:00 on the receipt date. The gaps are stored as given and are not
// checked against the window: full_receipt's sleep gap runs past midnight.
inline Coverage coverage_with(CoverageState state, std::vector<GapEntry> gaps) {
  Coverage c;
  c.state = state;
  c.window_start = at("2026-03-04T08:00:00Z");
  c.window_end = at("2026-03-04T12:00:00Z");
  c.gaps = std::move(gaps);
  return c;
}

// The fourth argument marks the gap as material.
inline GapEntry gap(std::string_view from, std::string_view to, std::string reason, bool material) {
  return GapEntry{at(from), at(to), std::move(reason), material};
}

// A receipt with realistic values and no events, coverage or matter.
inline Receipt bare_receipt() {
  // events and coverage stay empty, and matter_reference is left unset, which the page draws as an
  // em dash.
  Receipt r;
  r.log_entry_hash_hex = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  r.receipt_id = "rcpt_0123456789abcdef";
  r.log_seq = 7;
  Manifest& m = r.signed_root.manifest;
  m.schema = "receipts.v1";
  m.practitioner_pubkey_b64 = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  m.date = "2026-03-04";
  m.event_count = 40;
  m.merkle_root_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // The .999 fraction is here so the header test can show that the anchor time is cut to whole
  // seconds.
  m.anchored_at = at("2026-03-04T09:05:07.999Z");
  // 86 characters plus "==" makes 88, the base64 length of 64 bytes.
  r.signed_root.signature_b64 = std::string(86, 'S') + "==";
  r.generated_at = at("2026-03-04T09:05:08Z");
  return r;
}

// One of everything the page lists, a partial coverage with a material and
// an immaterial gap, and a matter reference.
inline Receipt full_receipt() {
  Receipt r = bare_receipt();
  r.matter_reference = "Brief.docx";
  // The gaps are not in time order: the material one comes first and is listed as stored.
  r.coverage = coverage_with(CoverageState::partial,
                             {gap("2026-03-04T23:50:00Z", "2026-03-05T00:10:00Z", "machine asleep or suspended", true),
                              gap("2026-03-04T10:00:00Z", "2026-03-04T10:20:00Z", "not running", false)});
  // Two copies and two citations are included, one verified with an address and one not found
  // without, so each branch of the lists is drawn.
  r.events.push_back(proof_of(AiToolUse{"assistant", 120, 2048}));
  r.events.push_back(proof_of(ContentCopied{"claude.ai", 1234}));
  r.events.push_back(proof_of(ContentCopied{"Safari", 99}));
  r.events.push_back(proof_of(ContentPasted{"claude.ai", 42, "TextEdit", "Brief", 57}));
  // The first 16 hex digits are distinct because the page shows only that prefix of the digest,
  // followed by an ellipsis.
  r.events.push_back(proof_of(FileSave{"0123456789abcdef" + std::string(48, 'f'), "docx", "Brief.docx"}));
  r.events.push_back(proof_of(
      CitationLookup{"[2024] UKSC 1", "caselaw", CitationVerdict::verified, "https://caselaw.example/uksc/2024/1"}));
  r.events.push_back(proof_of(CitationLookup{"[2023] EWCA Civ 9", "caselaw", CitationVerdict::not_found, {}}));
  r.events.push_back(proof_of(AppFocus{"com.apple.TextEdit"}));
  return r;
}

// The receipt's PDF and its whole file; a failure fails the test and gives
// no bytes.
inline std::string bytes_or_fail(Result<std::string> bytes) {
  // display_chain is called only when the result failed; on failure the caller gets an empty
  // string, which some tests check for.
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().display_chain());
  return bytes.ok() ? std::move(*bytes) : std::string();
}
// Only the rendered page, with no receipt JSON after it.
inline std::string pdf_of(const Receipt& r) { return bytes_or_fail(render_receipt_pdf(r)); }
// The whole file: the PDF followed by the receipt JSON after its end marker.
inline std::string file_of(const Receipt& r) { return bytes_or_fail(embed_receipt_json(r)); }

}  // namespace corvane::testing
