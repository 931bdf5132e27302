// The receipt record, its coverage statement, the short code and the
// receipt JSON appended to the PDF.
#pragma once

#include "receipts/event.h"
#include "receipts/identity.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"
#include "receipts/receipts_log.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct EventProof {
  Event event;
  std::string leaf_hash_hex;        // hex of the event digest
  std::vector<ProofStep> path;      // bottom-up
  std::string canonical_bytes_b64;  // the event bytes, Base64
  friend bool operator==(const EventProof&, const EventProof&) = default;
};

enum class CoverageState { full, partial, degraded };
std::string_view coverage_state_tag(CoverageState s);

struct GapEntry {
  UtcTime from;
  UtcTime to;
  std::string reason;
  bool material = true;
  friend bool operator==(const GapEntry&, const GapEntry&) = default;
};

struct Coverage {
  CoverageState state = CoverageState::full;
  UtcTime window_start;
  UtcTime window_end;
  std::vector<GapEntry> gaps;
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct Receipt {
  std::string receipt_id;
  std::optional<std::string> matter_reference;
  uint64_t log_seq = 0;
  std::string log_entry_hash_hex;
  SignedRoot signed_root;
  std::vector<EventProof> events;
  UtcTime generated_at;
  std::optional<IdentityCertificate> identity;
  std::optional<Coverage> coverage;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The disclosed events as the page reads them, in session order: a
// receipt's own proofs, or a session's events a receipt is being made of.
class DisclosedEvents {
 public:
  virtual ~DisclosedEvents() = default;
  virtual size_t size() const = 0;
  virtual const Event& at(size_t k) const = 0;
};

// The events of a receipt's proofs.
class ProofEvents : public DisclosedEvents {
 public:
  explicit ProofEvents(const std::vector<EventProof>& proofs) : proofs_(proofs) {}
  size_t size() const override { return proofs_.size(); }
  const Event& at(size_t k) const override { return proofs_[k].event; }

 private:
  const std::vector<EventProof>& proofs_;
};

// receipt_id "rcpt_" + 16 hash characters, log fields from the entry,
// generated_at = now; identity and coverage absent.
Receipt build_receipt(const LogEntry& entry, SignedRoot signed_root, std::vector<EventProof> events,
                      std::optional<std::string> matter_reference);
Receipt build_receipt(const LogEntry& entry, SignedRoot signed_root, std::vector<EventProof> events,
                      std::optional<std::string> matter_reference, UtcTime now);

// Trimmed, lower-cased file stem by which documents and files are matched.
std::string document_key(std::string_view name);
std::optional<GapEntry> coverage_gap_entry(const std::optional<std::string>& doc_key, const Event& e);
// Over the disclosed events (at least one), in session order.
Coverage compute_coverage(const std::vector<Event>& events, const std::optional<std::string>& document_name);
// The same, the disclosed events handed over one at a time.
class CoverageBuilder {
 public:
  explicit CoverageBuilder(const std::optional<std::string>& document_name);
  void add(const Event& e);
  Coverage finish() &&;

 private:
  std::optional<std::string> key_;
  Coverage c_;
  bool any_ = false;
};

// "3F9A-C0E1-D2B4" from the first 12 bytes; empty when shorter.
std::string format_short_code(std::string_view text);

void write_receipt_json(const Receipt& r, std::string& out);
// The same bytes in pieces: between two proofs, once `out` holds at least
// `chunk` bytes it is handed to `drain`, which must empty it. A day's
// receipt then never needs one buffer of its whole size.
Status write_receipt_json(const Receipt& r, std::string& out, size_t chunk,
                          const std::function<Status(std::string&)>& drain);
// The receipt JSON of a receipt whose proofs are written one at a time,
// never all held: the head holds every member before the proofs and opens
// the "events" array (r.events is not read); each proof follows, with a ","
// before all but the first; the tail closes the array and writes the rest.
void write_receipt_json_head(const Receipt& r, std::string& out);
void write_receipt_json_tail(const Receipt& r, std::string& out);

void write_event_proof_json(const EventProof& p, std::string& out);
// The proof of the event whose compact JSON is event_bytes, with its path:
// the same bytes as the EventProof that holds them.
void write_event_proof_json(std::string_view event_bytes, std::span<const ProofStep> path, std::string& out);
void write_coverage_field(ObjectWriter& w, const std::optional<Coverage>& c);
void write_gap_entry_json(const GapEntry& g, std::string& out);

}  // namespace corvane
