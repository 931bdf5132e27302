// The Event record: one observation, and its compact JSON form.
//
// The compact form is the event's only text: session line, hashed bytes and
// the `event` member of a proof are all write_event_json's output.
#pragma once

#include "base/datetime.h"
#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

class ObjectWriter;
class JsonNode;

enum class CitationVerdict { verified, parties_mismatch, not_found, unverifiable };

struct AppFocus {
  std::string app_bundle_id;
  friend bool operator==(const AppFocus&, const AppFocus&) = default;
};
struct BrowserNav {
  std::string hostname;
  friend bool operator==(const BrowserNav&, const BrowserNav&) = default;
};
struct AiToolUse {
  std::string tool_id;
  uint32_t chars_in = 0;
  uint32_t chars_out = 0;
  friend bool operator==(const AiToolUse&, const AiToolUse&) = default;
};
struct Paste {
  std::string source_app;
  std::string dest_app;
  uint32_t length = 0;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct ContentCopied {
  std::string source_app;
  uint32_t length = 0;
  friend bool operator==(const ContentCopied&, const ContentCopied&) = default;
};
struct ContentPasted {
  std::optional<std::string> source_app;
  std::optional<uint32_t> source_age_secs;
  std::string destination_app;
  std::optional<std::string> destination_doc_title;
  uint32_t length = 0;
  friend bool operator==(const ContentPasted&, const ContentPasted&) = default;
};
struct FileSave {
  std::string file_hash;
  std::string extension;
  std::string basename;
  friend bool operator==(const FileSave&, const FileSave&) = default;
};
struct CitationLookup {
  std::string cite;
  std::string source;
  CitationVerdict status = CitationVerdict::verified;
  std::optional<std::string> canonical_url;
  friend bool operator==(const CitationLookup&, const CitationLookup&) = default;
};
struct CoverageGap {
  UtcTime from;
  UtcTime to;
  std::string reason;
  std::vector<std::string> unchanged_files;
  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};

// Variant index order is the tag order.
using EventKind = std::variant<AppFocus, BrowserNav, AiToolUse, Paste, ContentCopied, ContentPasted, FileSave,
                               CitationLookup, CoverageGap>;

struct Event {
  UtcTime timestamp;
  EventKind kind;
  friend bool operator==(const Event&, const Event&) = default;
};

// snake_case tag of a variant ("content_copied").
std::string_view event_kind_tag(const EventKind& kind);
std::string_view citation_verdict_tag(CitationVerdict v);

// Appends the event's compact JSON to out. Cannot fail.
void write_event_json(const Event& event, std::string& out);
std::string event_json(const Event& event);

// Appends the member "kind" with the variant object to an object being written.
void write_event_kind_field(ObjectWriter& w, const EventKind& kind);

// Reads one JSON text as an Event; only white space may surround it.
// Errors end in " at line {} column {}".
Result<Event> parse_event_json(std::string_view text);

// Reader of a generic JSON value as the `kind` member / a `status` value.
Result<EventKind> deserialize_event_kind(const JsonNode& n);
Result<CitationVerdict> deserialize_citation_verdict(const JsonNode& n);

}  // namespace corvane
