// Receipt issuing: from the day's events to a signed receipt file.
//
// Main thread only, synchronously inside one menu action. Keeps no state
// between calls; its lasting effects are one more line in the receipts log
// and one receipt file in the output directory.
#pragma once

#include "platform/launcher.h"
#include "base/crypto.h"
#include "base/datetime.h"
#include "base/error.h"
#include "receipts/event.h"
#include "receipts/identity.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct IssuedReceipt {
  std::filesystem::path pdf_path;
  std::string short_code;    // "3F9A-C0E1-D2B4", from the log entry hash
  uint64_t event_count = 0;  // disclosed events, not session events
  uint64_t log_seq = 0;
};

// Whether needle (already lower-case) is not empty and occurs in the
// Unicode lower-case form of text.
bool contains_ignore_case(std::string_view text, std::string_view needle);

// What a one-document receipt discloses, found from the session.
struct DocumentSelection {
  std::string key;                          // document_key of the name
  size_t anchor = 0;                        // position of the last save of the document
  std::optional<UtcTime> previous_save;     // lower bound, exclusive, when there is one
  UtcTime first_event;                      // lower bound, inclusive, otherwise
  UtcTime anchor_time;                      // upper bound, inclusive
  std::vector<bool> excluded;               // by position: copies pasted into another document

  bool in_window(UtcTime t) const;
};

// The anchor save, the time window and the excluded copies for document.
// Fails with "no events for {} — has it been saved this session?" (the
// name as passed) when the name is blank or no save has its key.
Result<DocumentSelection> select_document(const std::vector<Event>& events, std::string_view document);

// Whether the event at session position pos is disclosed: the anchor
// always; else only inside the window and not excluded; a FileSave only
// with the document's key; a ContentPasted only without a window title or
// with one containing the key; every other kind.
bool event_matches_document(const DocumentSelection& sel, size_t pos, const Event& event);

// Issues one receipt over events (the day's session, in session order):
// every event is committed to in the Merkle tree and counted in the
// manifest; the disclosed ones (all of them, or those of `document`) get
// proofs. The signed root is appended to receipts_log, the first step that
// writes anything; then "Corvane-receipt-{code}.pdf" is written into
// output_dir (created with parents). `date` is stated in the manifest and the
// whole-day label "Corvane agent session — {date}".
// Errors: "no events captured yet — nothing to issue"; the "no events for"
// message of select_document; append_log_entry's error; the system's text of
// a failed mkdir or write, with no context (the log entry then stays).
Result<IssuedReceipt> issue_receipt(const std::vector<Event>& events, const SigningKey& signing_key,
                                    const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                                    const std::filesystem::path& output_dir, const LocalDate& date,
                                    const std::optional<std::string>& document);

// The menu action around issue_receipt, for IssueWholeDay (no document) and
// IssueForDocument. `date` is the local date now (local_today). Prints
// "[corvane-agent] receipt issued{ for name}: log_seq=… fingerprint=…
// (N events) → path" and opens the PDF through launcher without waiting
// (a failed start prints nothing), or prints "[corvane-agent] issue receipt
// failed: " and the error with its causes. Never fails; the agent goes on.
void issue_receipt_action(const std::vector<Event>& events, const SigningKey& signing_key,
                          const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                          const std::filesystem::path& output_dir, const std::optional<std::string>& document,
                          const LocalDate& date, Launcher& launcher);

}  // namespace corvane
