/*
 * Assembles a receipt from a log entry, a signed root and per-event proofs, works out its coverage
 * from the session's events, and writes it as compact JSON. CoverageBuilder tracks the earliest
 * and latest timestamps and collects gap events, judging each gap against a key taken from the
 * document name. The writer is split into a head that opens the events array and a tail that
 * closes it, so proofs can be streamed between them.
 */
#include "receipts/receipt.h"

#include "base/json_write.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace corvane {

std::string_view coverage_state_tag(CoverageState s) {
  switch (s) {
    case CoverageState::full:
      return "full";
    case CoverageState::partial:
      return "partial";
    case CoverageState::degraded:
      return "degraded";
  }
  return "full";
}

Receipt build_receipt(const LogEntry& entry, SignedRoot signed_root, std::vector<EventProof> events,
                      std::optional<std::string> matter_reference, UtcTime now) {
  Receipt r;
  // The id uses the first 16 characters of the entry hash. Identity and coverage are left at their
  // defaults here.
  r.receipt_id = "rcpt_" + entry.entry_hash_hex.substr(0, 16);
  r.matter_reference = std::move(matter_reference);
  r.log_seq = entry.seq;
  r.log_entry_hash_hex = entry.entry_hash_hex;
  r.signed_root = std::move(signed_root);
  r.events = std::move(events);
  r.generated_at = now;
  return r;
}

Receipt build_receipt(const LogEntry& entry, SignedRoot signed_root, std::vector<EventProof> events,
                      std::optional<std::string> matter_reference) {
  return build_receipt(entry, std::move(signed_root), std::move(events), std::move(matter_reference), utc_now());
}

std::string document_key(std::string_view name) {
  std::string_view trimmed = trim_unicode_whitespace(name);
  // Last ordinary path component, ignoring trailing "/" and "." parts.
  std::string_view component;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    size_t slash = rest.rfind('/');
    std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    // Parts are read from the right: empty parts and "." are skipped, and ".." stops the search
    // with no component, so the stem falls back to the whole trimmed name.
    if (part.empty() || part == ".") continue;
    if (part != "..") component = part;
    break;
  }
  std::string_view stem;
  if (component.empty()) {
    stem = trimmed;
  } else {
    size_t dot = component.rfind('.');
    // A dot in first place is kept, so ".env" stays whole. For example, "Docs/Brief.v2.PDF/" skips
    // the empty last part, takes "Brief.v2.PDF" and gives the key "brief.v2".
    stem = (dot == std::string_view::npos || dot == 0) ? component : component.substr(0, dot);
  }
  return unicode_lower(stem);
}

std::optional<GapEntry> coverage_gap_entry(const std::optional<std::string>& doc_key, const Event& e) {
  const auto* gap = std::get_if<CoverageGap>(&e.kind);
  if (gap == nullptr) return std::nullopt;
  bool material = true;
  // Without a document key every gap is material. With one, a gap is immaterial only when one of
  // its unchanged files maps to the same key.
  if (doc_key) {
    material = std::none_of(gap->unchanged_files.begin(), gap->unchanged_files.end(),
                            [&](const std::string& f) { return document_key(f) == *doc_key; });
  }
  return GapEntry{gap->from, gap->to, gap->reason, material};
}

CoverageBuilder::CoverageBuilder(const std::optional<std::string>& document_name) {
  if (document_name) key_ = document_key(*document_name);
}

void CoverageBuilder::add(const Event& e) {
  // Every event widens the window, not only gaps. The first event sets both ends because any_ is
  // still false.
  if (!any_ || e.timestamp < c_.window_start) c_.window_start = e.timestamp;
  if (!any_ || c_.window_end < e.timestamp) c_.window_end = e.timestamp;
  any_ = true;
  if (auto g = coverage_gap_entry(key_, e)) c_.gaps.push_back(std::move(*g));
}

Coverage CoverageBuilder::finish() && {
  bool any_material = std::any_of(c_.gaps.begin(), c_.gaps.end(), [](const GapEntry& g) { return g.material; });
  // Only partial or full is set here. The && qualifier moves c_ out, so the builder is used up by
  // this call.
  c_.state = any_material ? CoverageState::partial : CoverageState::full;
  return std::move(c_);
}

Coverage compute_coverage(const std::vector<Event>& events, const std::optional<std::string>& document_name) {
  CoverageBuilder b(document_name);
  for (const auto& e : events) b.add(e);
  return std::move(b).finish();
}

std::string format_short_code(std::string_view text) {
  // Upper-cases the first 12 bytes in groups of four, so "abcdef012345ff" becomes
  // "ABCD-EF01-2345". A shorter text gives an empty string.
  if (text.size() < 12) return {};
  std::string out;
  for (size_t i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out += '-';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  return out;
}

void write_gap_entry_json(const GapEntry& g, std::string& out) {
  ObjectWriter w(out);
  w.field_time("from", g.from);
  w.field_time("to", g.to);
  w.field_str("reason", g.reason);
  w.field_bool("material", g.material);
  w.finish();
}

void write_coverage_field(ObjectWriter& w, const std::optional<Coverage>& c) {
  w.key("coverage");
  std::string& out = w.out();
  if (!c) {
    out += "null";
    return;
  }
  ObjectWriter cw(out);
  cw.field_str("state", coverage_state_tag(c->state));
  cw.field_time("window_start", c->window_start);
  cw.field_time("window_end", c->window_end);
  cw.key("gaps");
  // ObjectWriter offers only string lists, so the array of gap objects is written by hand between
  // key and finish.
  out += '[';
  for (size_t i = 0; i < c->gaps.size(); ++i) {
    if (i) out += ',';
    write_gap_entry_json(c->gaps[i], out);
  }
  out += ']';
  cw.finish();
}

namespace {

void write_proof_members(std::string_view event_json, std::string_view leaf_hash_hex, std::span<const ProofStep> path,
                         std::string_view canonical_bytes_b64, std::string& out) {
  ObjectWriter w(out);
  w.key("event");
  // The event goes in as already serialised JSON, not escaped as a string.
  out += event_json;
  w.field_str("leaf_hash_hex", leaf_hash_hex);
  w.key("path");
  out += '[';
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ',';
    out += "[\"";
    hex_append(out, path[i].sibling);
    out += path[i].sibling_on_right ? "\",true]" : "\",false]";
  }
  out += ']';
  if (!canonical_bytes_b64.empty()) w.field_str("canonical_bytes_b64", canonical_bytes_b64);
  w.finish();
}

}  // namespace

void write_event_proof_json(const EventProof& p, std::string& out) {
  write_proof_members(event_json(p.event), p.leaf_hash_hex, p.path, p.canonical_bytes_b64, out);
}

void write_event_proof_json(std::string_view event_bytes, std::span<const ProofStep> path, std::string& out) {
  // leaf_hash_hex is the SHA-256 of the given bytes and canonical_bytes_b64 is their base64, so
  // the event and both members come from the same bytes.
  write_proof_members(event_bytes, hex_encode(sha256(event_bytes)), path, base64_encode(event_bytes), out);
}

void write_receipt_json(const Receipt& r, std::string& out) { (void)write_receipt_json(r, out, SIZE_MAX, nullptr); }

void write_receipt_json_head(const Receipt& r, std::string& out) {
  ObjectWriter w(out);
  w.field_str("receipt_id", r.receipt_id);
  w.field_opt_str("matter_reference", r.matter_reference);
  w.field_u64("log_seq", r.log_seq);
  w.field_str("log_entry_hash_hex", r.log_entry_hash_hex);
  write_signed_root_field(w, r.signed_root);
  w.key("events");
  out += '[';
}

void write_receipt_json_tail(const Receipt& r, std::string& out) {
  out += ']';
  // Continued marks the object as already having members, so the next field writes its comma after
  // the closed array.
  ObjectWriter w(out, ObjectWriter::Continued{});
  w.field_time("generated_at", r.generated_at);
  w.key("identity");
  if (r.identity)
    write_identity_certificate_json(*r.identity, out);
  else
    out += "null";
  write_coverage_field(w, r.coverage);
  w.finish();
}

Status write_receipt_json(const Receipt& r, std::string& out, size_t chunk,
                          const std::function<Status(std::string&)>& drain) {
  write_receipt_json_head(r, out);
  for (size_t i = 0; i < r.events.size(); ++i) {
    if (i) out += ',';
    write_event_proof_json(r.events[i], out);
    // Once out holds chunk bytes or more, drain is called after each proof. A failure returns at
    // once with out partly written, and whatever remains after the tail is left in out for the
    // caller.
    if (drain && out.size() >= chunk)
      if (auto st = drain(out); !st) return st;
  }
  write_receipt_json_tail(r, out);
  return ok_status();
}

}  // namespace corvane
