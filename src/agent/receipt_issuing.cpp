#include "agent/receipt_issuing.h"

#include "agent/data_paths.h"
#include "base/diag.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"
#include "receipts/receipt.h"
#include "receipts/receipts_log.h"
#include "base/text.h"
#include "render/embed.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

Error no_events_for(std::string_view document) {
  return Error(fmt::format("no events for {} \u2014 has it been saved this session?", document));
}

// A save of the document: a FileSave whose basename is not blank and has
// the key.
bool is_save_of(const Event& e, std::string_view key) {
  const auto* save = std::get_if<FileSave>(&e.kind);
  return save != nullptr && !trim_unicode_whitespace(save->basename).empty() && document_key(save->basename) == key;
}

// Whether copy_time lies less than 3 s from paste_time − age, in either
// direction. UtcTime's 128-bit ticks hold the difference of any two times.
bool copied_near(UtcTime copy_time, UtcTime paste_time, uint32_t age_secs) {
  using namespace std::chrono_literals;
  const auto d = copy_time - paste_time + std::chrono::seconds(age_secs);
  return d > -3s && d < 3s;
}

// Marks, for each paste into another document with a known AI source, the
// last-recorded copy from that source made about source_age_secs before it.
void exclude_copies_pasted_elsewhere(const std::vector<Event>& events, DocumentSelection& sel) {
  sel.excluded.assign(events.size(), false);
  for (const auto& e : events) {
    const auto* paste = std::get_if<ContentPasted>(&e.kind);
    if (paste == nullptr || !sel.in_window(e.timestamp) || !paste->destination_doc_title || !paste->source_app ||
        !paste->source_age_secs || contains_ignore_case(*paste->destination_doc_title, sel.key)) {
      continue;
    }
    for (size_t j = events.size(); j-- > 0;) {
      const auto* copy = std::get_if<ContentCopied>(&events[j].kind);
      if (copy != nullptr && copy->source_app == *paste->source_app &&
          copied_near(events[j].timestamp, e.timestamp, *paste->source_age_secs)) {
        sel.excluded[j] = true;
        break;
      }
    }
  }
}

// The session positions the receipt discloses, ascending.
Result<std::vector<size_t>> select_positions(const std::vector<Event>& events,
                                              const std::optional<std::string>& document) {
  std::vector<size_t> positions;
  if (!document) {
    positions.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) positions[i] = i;
    return positions;
  }
  auto sel = select_document(events, *document);
  if (!sel) return std::move(sel).error();
  for (size_t i = 0; i < events.size(); ++i)
    if (event_matches_document(*sel, i, events[i])) positions.push_back(i);
  return positions;
}

// Streams the file so a day's receipt never sits whole in memory; a file
// left half-written by a failure is removed.
// Written under a hidden temporary name (the file watcher passes over names
// beginning with a dot) and renamed into place once on disk, so neither a
// crash nor a full disk leaves a torn receipt under the final name, and the
// watcher sees the finished file only.
Status write_receipt_file(const std::filesystem::path& path, const Receipt& receipt) {
  std::string hidden = ".";
  hidden += path.filename().native();
  hidden += ".tmp";
  const std::filesystem::path tmp = path.parent_path() / hidden;
  return install_file(path, tmp, 0666, /*keep_existing=*/false, [&receipt](int fd) {
    return stream_receipt_file(receipt, [fd](std::string_view piece) { return write_all(fd, piece); });
  });
}

std::string without_dashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

}  // namespace

bool contains_ignore_case(std::string_view text, std::string_view needle) {
  return !needle.empty() && unicode_lower(text).find(needle) != std::string::npos;
}

bool DocumentSelection::in_window(UtcTime t) const {
  const bool after_lower = previous_save ? t > *previous_save : t >= first_event;
  return after_lower && t <= anchor_time;
}

Result<DocumentSelection> select_document(const std::vector<Event>& events, std::string_view document) {
  if (trim_unicode_whitespace(document).empty()) return no_events_for(document);
  DocumentSelection sel;
  sel.key = document_key(document);

  size_t anchor = events.size();
  while (anchor-- > 0 && !is_save_of(events[anchor], sel.key)) {
  }
  if (anchor >= events.size()) return no_events_for(document);
  sel.anchor = anchor;
  sel.anchor_time = events[anchor].timestamp;
  sel.first_event = events.front().timestamp;
  for (size_t i = anchor; i-- > 0;) {
    if (is_save_of(events[i], sel.key)) {
      sel.previous_save = events[i].timestamp;
      break;
    }
  }
  exclude_copies_pasted_elsewhere(events, sel);
  return sel;
}

bool event_matches_document(const DocumentSelection& sel, size_t pos, const Event& event) {
  if (pos == sel.anchor) return true;
  if (!sel.in_window(event.timestamp)) return false;
  if (pos < sel.excluded.size() && sel.excluded[pos]) return false;
  if (const auto* save = std::get_if<FileSave>(&event.kind)) return document_key(save->basename) == sel.key;
  if (const auto* paste = std::get_if<ContentPasted>(&event.kind))
    return !paste->destination_doc_title || contains_ignore_case(*paste->destination_doc_title, sel.key);
  return true;
}

Result<IssuedReceipt> issue_receipt(const std::vector<Event>& events, const SigningKey& signing_key,
                                    const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                                    const std::filesystem::path& output_dir, const LocalDate& date,
                                    const std::optional<std::string>& document) {
  if (events.empty()) return Error("no events captured yet \u2014 nothing to issue");
  auto positions = select_positions(events, document);
  if (!positions) return std::move(positions).error();
  std::string label =
      document ? *document : fmt::format("Corvane agent session \u2014 {}", format_date(date));

  // The tree covers the whole session, disclosed or not.
  const std::vector<Hash32> digests = event_digests(events);
  const MerkleLevels levels = merkle_levels(merkle_leaf_hashes(digests));
  SignedRoot signed_root =
      sign_manifest(build_manifest(signing_key, date, events.size(), merkle_root(levels)), signing_key);

  auto entry = append_log_entry(receipts_log, std::move(signed_root));
  if (!entry) return std::move(entry).error();
  // From here on the log entry stays, whatever fails.

  std::vector<EventProof> proofs;
  proofs.reserve(positions->size());
  for (size_t pos : *positions) {
    EventProof p;
    p.event = events[pos];
    p.leaf_hash_hex = hex_encode(digests[pos]);
    p.path = merkle_proof(levels, pos);
    p.canonical_bytes_b64 = base64_encode(event_canonical_bytes(events[pos]));
    proofs.push_back(std::move(p));
  }
  // A whole-day receipt discloses the session itself; no copy of it is made.
  std::vector<Event> subset;
  if (document) {
    subset.reserve(proofs.size());
    for (const auto& p : proofs) subset.push_back(p.event);
  }
  std::optional<Coverage> coverage = compute_coverage(document ? subset : events, document);

  Receipt receipt = build_receipt(*entry, entry->signed_root, std::move(proofs), std::move(label));
  receipt.identity = identity;
  receipt.coverage = std::move(coverage);

  if (auto st = create_dir_all(output_dir); !st) return std::move(st).error();
  const std::string short_code = format_short_code(entry->entry_hash_hex);
  const std::filesystem::path pdf_path =
      output_dir / fmt::format("Corvane-receipt-{}.pdf", without_dashes(short_code));
  if (auto st = write_receipt_file(pdf_path, receipt); !st) return std::move(st).error();

  return IssuedReceipt{pdf_path, short_code, receipt.events.size(), entry->seq};
}

void issue_receipt_action(const std::vector<Event>& events, const SigningKey& signing_key,
                          const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                          const std::filesystem::path& output_dir, const std::optional<std::string>& document,
                          const LocalDate& date, Launcher& launcher) {
  auto issued = issue_receipt(events, signing_key, receipts_log, identity, output_dir, date, document);
  if (!issued) {
    diagf("issue receipt failed: {:#}", issued.error());
    return;
  }
  diagf("receipt issued{}: log_seq={} fingerprint={} ({} events) \u2192 {}",
        document ? " for " + *document : std::string(), issued->log_seq, issued->short_code, issued->event_count,
        issued->pdf_path.string());
  // A failed start is not reported: the receipt is already on disk.
  (void)launcher.open(issued->pdf_path.string());
}

}  // namespace corvane
