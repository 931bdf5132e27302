// Receipt issuing: from the day's events to a signed receipt file.
//
// A receipt is made by a ReceiptJob in shares, on the main thread, so that
// a long day's receipt never holds the loop for long; the job keeps the
// Merkle tree (about 32 bytes an event) and one page at a time, never the
// day's proofs. Its lasting effects are one more line in the receipts log
// and one receipt file in the output directory.
#pragma once

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/error.h"
#include "base/file_io.h"
#include "platform/clock.h"
#include "platform/launcher.h"
#include "receipts/event.h"
#include "receipts/identity.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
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
  std::string key;                       // document_key of the name
  size_t anchor = 0;                     // position of the last save of the document
  std::optional<UtcTime> previous_save;  // lower bound, exclusive, when there is one
  UtcTime first_event;                   // lower bound, inclusive, otherwise
  UtcTime anchor_time;                   // upper bound, inclusive
  std::vector<bool> excluded;            // by position: copies pasted into another document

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

// The hidden temporaries ".Corvane-receipt-{code}.pdf.tmp" in output_dir,
// which an agent killed while writing a receipt on a file system without
// unnamed files (or an older agent) left behind, are removed. Nothing else
// is touched; a missing folder is fine.
void remove_stale_receipt_temporaries(const std::filesystem::path& output_dir);

// One receipt over a session's events, made in shares. Keeps copies of its
// inputs but not of the events: each call is handed the session's events,
// of which it reads only the first events.size() of start (later ones are
// recorded meanwhile), so the vector may grow and move between calls but
// must keep those events. Its disk work (the log append, saving the PDF,
// writing the JSON, syncing and naming the file) runs in order on a thread
// of the job's own, so that a slow disk never holds the caller.
class ReceiptJob {
 public:
  // Selects the disclosed events (all of them, or those of `document`) and
  // removes stale temporaries from output_dir. Fails at once, with nothing
  // written, with "no events captured yet — nothing to issue" or the "no
  // events for" message of select_document.
  static Result<std::unique_ptr<ReceiptJob>> start(const std::vector<Event>& events, const SigningKey& signing_key,
                                                   const std::filesystem::path& receipts_log,
                                                   const IdentityCertificate& identity,
                                                   const std::filesystem::path& output_dir, const LocalDate& date,
                                                   const std::optional<std::string>& document,
                                                   Durability& durability = system_durability());
  ~ReceiptJob();
  ReceiptJob(const ReceiptJob&) = delete;
  ReceiptJob& operator=(const ReceiptJob&) = delete;

  // Works on until the receipt is done or the deadline passes on clock
  // (without a deadline: until done). True once done; result() then holds
  // the outcome.
  bool advance(const std::vector<Event>& events, Clock& clock,
               std::optional<std::chrono::steady_clock::time_point> deadline);
  // Whether all the job can do now is wait for its disk work.
  bool waiting_on_worker() const;
  // Once done: the receipt, or what failed. The log entry stays once
  // appended, whatever fails after it; the receipt file has its name only
  // once complete, on disk and after the log entry is.
  const Result<IssuedReceipt>& result() const;
  const std::optional<std::string>& document() const { return document_; }

 private:
  struct State;
  ReceiptJob();
  std::unique_ptr<State> s_;
  std::optional<std::string> document_;
};

// Issues one receipt over events (the day's session, in session order) in
// one call: every event is committed to in the Merkle tree and counted in
// the manifest; the disclosed ones (all of them, or those of `document`) get
// proofs. The signed root is appended to receipts_log (on disk, the first
// step that writes anything); then "Corvane-receipt-{code}.pdf" is written
// into output_dir (created with parents), named once complete and on disk.
// `date` is stated in the manifest and the whole-day label "Corvane agent
// session — {date}".
// Errors: "no events captured yet — nothing to issue"; the "no events for"
// message of select_document; append_log_entry's error; the system's text of
// a failed mkdir, write or sync, with no context (the log entry then stays).
Result<IssuedReceipt> issue_receipt(const std::vector<Event>& events, const SigningKey& signing_key,
                                    const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                                    const std::filesystem::path& output_dir, const LocalDate& date,
                                    const std::optional<std::string>& document,
                                    Durability& durability = system_durability());

// Prints "[corvane-agent] receipt issued{ for name}: log_seq=… fingerprint=…
// (N events) → path" and opens the PDF through launcher without waiting (a
// failed start prints nothing), or prints "[corvane-agent] issue receipt
// failed: " and the error with its causes.
void report_issued_receipt(const Result<IssuedReceipt>& issued, const std::optional<std::string>& document,
                           Launcher& launcher);

// issue_receipt and its report, in one call, for IssueWholeDay (no document)
// and IssueForDocument. `date` is the local date now (local_today). Never
// fails; the agent goes on.
void issue_receipt_action(const std::vector<Event>& events, const SigningKey& signing_key,
                          const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                          const std::filesystem::path& output_dir, const std::optional<std::string>& document,
                          const LocalDate& date, Launcher& launcher);

// The agent's receipts: the one being made and the clicks waiting behind
// it, each made in turn over the session as it is when its turn comes.
// Main thread only.
class ReceiptIssuing {
 public:
  // A click that passed the issue guard, with the identity it found.
  struct Request {
    std::optional<std::string> document;
    IdentityCertificate identity;
  };
  void request(Request r) { waiting_.push_back(std::move(r)); }
  bool busy() const { return job_ != nullptr || !waiting_.empty(); }

  // What the loop should do after advance.
  enum class Next { idle, at_once, later };
  // Works on the receipts until each is reported (report_issued_receipt) or
  // the deadline passes (none: until all are). A receipt's date is the
  // local date when its turn comes. The first call also removes stale
  // temporaries from output_dir, which the agent may have left before it
  // started.
  Next advance(const std::vector<Event>& session, const SigningKey& signing_key,
               const std::filesystem::path& receipts_log, const std::filesystem::path& output_dir, Clock& clock,
               Launcher& launcher, std::optional<std::chrono::steady_clock::time_point> deadline);
  // The day rolled over: the receipt being made keeps the old day's events,
  // which advance reads from then on instead of the session's.
  void hold_events(std::vector<Event>&& old_day);

 private:
  std::unique_ptr<ReceiptJob> job_;
  std::deque<Request> waiting_;
  std::vector<Event> held_;  // the old day's events, while job_ reads them
  bool holding_ = false;
  bool swept_ = false;
};

}  // namespace corvane
