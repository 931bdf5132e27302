#include "receipts/event.h"

#include "base/json_record.h"

#include <array>

namespace corvane {

namespace {
constexpr std::array<std::string_view, 4> kVerdictTags = {"verified", "parties_mismatch", "not_found", "unverifiable"};
void append_verdict(std::string& out, const CitationVerdict& v) { append_json_string(out, citation_verdict_tag(v)); }
}  // namespace

// Each variant: its tag, its expectation text and its fields in
// declaration order.
template <>
struct JsonRecord<AppFocus> {
  static constexpr std::string_view tag = "app_focus";
  static constexpr std::string_view expecting = "struct variant EventKind::AppFocus";
  static constexpr std::tuple fields{Field<&AppFocus::app_bundle_id>{"app_bundle_id"}};
};
template <>
struct JsonRecord<BrowserNav> {
  static constexpr std::string_view tag = "browser_nav";
  static constexpr std::string_view expecting = "struct variant EventKind::BrowserNav";
  static constexpr std::tuple fields{Field<&BrowserNav::hostname>{"hostname"}};
};
template <>
struct JsonRecord<AiToolUse> {
  static constexpr std::string_view tag = "ai_tool_use";
  static constexpr std::string_view expecting = "struct variant EventKind::AiToolUse";
  static constexpr std::tuple fields{Field<&AiToolUse::tool_id>{"tool_id"}, Field<&AiToolUse::chars_in>{"chars_in"},
                                     Field<&AiToolUse::chars_out>{"chars_out"}};
};
template <>
struct JsonRecord<Paste> {
  static constexpr std::string_view tag = "paste";
  static constexpr std::string_view expecting = "struct variant EventKind::Paste";
  static constexpr std::tuple fields{Field<&Paste::source_app>{"source_app"}, Field<&Paste::dest_app>{"dest_app"},
                                     Field<&Paste::length>{"length"}};
};
template <>
struct JsonRecord<ContentCopied> {
  static constexpr std::string_view tag = "content_copied";
  static constexpr std::string_view expecting = "struct variant EventKind::ContentCopied";
  static constexpr std::tuple fields{Field<&ContentCopied::source_app>{"source_app"},
                                     Field<&ContentCopied::length>{"length"}};
};
template <>
struct JsonRecord<ContentPasted> {
  static constexpr std::string_view tag = "content_pasted";
  static constexpr std::string_view expecting = "struct variant EventKind::ContentPasted";
  static constexpr std::tuple fields{
      Field<&ContentPasted::source_app>{"source_app", FieldSpec::optional},
      Field<&ContentPasted::source_age_secs>{"source_age_secs", FieldSpec::optional},
      Field<&ContentPasted::destination_app>{"destination_app"},
      Field<&ContentPasted::destination_doc_title>{"destination_doc_title", FieldSpec::optional},
      Field<&ContentPasted::length>{"length"}};
};
template <>
struct JsonRecord<FileSave> {
  static constexpr std::string_view tag = "file_save";
  static constexpr std::string_view expecting = "struct variant EventKind::FileSave";
  static constexpr std::tuple fields{Field<&FileSave::file_hash>{"file_hash"}, Field<&FileSave::extension>{"extension"},
                                     Field<&FileSave::basename>{"basename", FieldSpec::defaulted}};
};
template <>
struct JsonRecord<CitationLookup> {
  static constexpr std::string_view tag = "citation_lookup";
  static constexpr std::string_view expecting = "struct variant EventKind::CitationLookup";
  static constexpr std::tuple fields{
      Field<&CitationLookup::cite>{"cite"}, Field<&CitationLookup::source>{"source"},
      Field<&CitationLookup::status, FunctionCodec<deserialize_citation_verdict, append_verdict>>{"status"},
      Field<&CitationLookup::canonical_url>{"canonical_url", FieldSpec::optional}};
};
template <>
struct JsonRecord<CoverageGap> {
  static constexpr std::string_view tag = "coverage_gap";
  static constexpr std::string_view expecting = "struct variant EventKind::CoverageGap";
  static constexpr std::tuple fields{Field<&CoverageGap::from>{"from"}, Field<&CoverageGap::to>{"to"},
                                     Field<&CoverageGap::reason>{"reason"},
                                     Field<&CoverageGap::unchanged_files>{"unchanged_files", FieldSpec::defaulted}};
};

namespace {
// The member of a variant object that holds its tag, first.
constexpr std::string_view kTagKey = "kind";

template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> variant_tags(std::index_sequence<I...>) {
  return {JsonRecord<std::variant_alternative_t<I, EventKind>>::tag...};
}
constexpr auto kKindTags = variant_tags(std::make_index_sequence<std::variant_size_v<EventKind>>());

template <size_t N>
std::string one_of(const std::array<std::string_view, N>& tags) {
  std::string out = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += '`';
    out += tags[i];
    out += '`';
  }
  return out;
}

template <size_t N>
Result<size_t> read_tag(JsonNode n, const std::array<std::string_view, N>& tags) {
  if (n.type() != JsonType::string) return invalid_type(n, "variant identifier");
  std::string_view s = n.as_string();
  for (size_t i = 0; i < N; ++i)
    if (tags[i] == s) return i;
  return n.doc()->error_at(n.offset(), fmt::format("unknown variant `{}`, expected {}", s, one_of(tags)));
}

void write_event_kind_tag(ObjectWriter& w, const EventKind& kind) { w.field_str(kTagKey, event_kind_tag(kind)); }

// The variant object: its tag, then its fields.
void write_event_kind_object(std::string& out, const EventKind& kind) {
  ObjectWriter v(out);
  write_event_kind_tag(v, kind);
  std::visit([&v](const auto& k) { write_record(v, k); }, kind);
}

// Reads the variant's fields from an object node, or from `count` array
// elements starting at `first`.
struct VariantInput {
  JsonNode at;
  bool is_array;
  JsonNode first;
  uint32_t count;
};

template <class V>
Result<EventKind> decode_variant_as(const VariantInput& in) {
  V v;
  Status st = decode_fields(v, JsonRecord<V>::fields, [&in](std::span<const FieldSpec> fields) {
    constexpr std::string_view expect = JsonRecord<V>::expecting;
    if (in.is_array) return decode_sequence(in.at, in.first, in.count, expect, fields, DecodeMode::content);
    return decode_record(in.at, expect, fields, DecodeMode::content);
  });
  if (!st) return std::move(st).error();
  return EventKind(std::move(v));
}

using VariantDecoder = Result<EventKind> (*)(const VariantInput&);

template <size_t... I>
constexpr std::array<VariantDecoder, sizeof...(I)> variant_decoders(std::index_sequence<I...>) {
  return {&decode_variant_as<std::variant_alternative_t<I, EventKind>>...};
}
constexpr auto kDecoders = variant_decoders(std::make_index_sequence<std::variant_size_v<EventKind>>());

Result<EventKind> decode_variant(size_t tag, const VariantInput& in) { return kDecoders[tag](in); }
}  // namespace

template <>
struct JsonRecord<Event> {
  static constexpr std::string_view expecting = "struct Event";
  static constexpr Field<&Event::kind, FunctionCodec<deserialize_event_kind, write_event_kind_object>> kind{"kind"};
  static constexpr std::tuple fields{Field<&Event::timestamp>{"timestamp"}, kind};
};

std::string_view event_kind_tag(const EventKind& kind) { return kKindTags[kind.index()]; }
std::string_view citation_verdict_tag(CitationVerdict v) { return kVerdictTags[static_cast<size_t>(v)]; }

void write_event_kind_field(ObjectWriter& w, const EventKind& kind) { JsonRecord<Event>::kind.write(w, kind); }

void write_event_json(const Event& event, std::string& out) { write_record_json(event, out); }

std::string event_json(const Event& event) {
  std::string out;
  out.reserve(192);
  write_event_json(event, out);
  return out;
}

Result<Event> parse_event_json(std::string_view text) {
  return decode_json_text<Event>(text, [](JsonNode n) { return read_record<Event>(n); });
}

Result<EventKind> deserialize_event_kind(const JsonNode& n) {
  if (n.type() == JsonType::object) {
    std::optional<size_t> tag;
    JsonNode key = n.first_child();
    for (uint32_t i = 0; i < n.size(); ++i) {
      JsonNode val = key.next_sibling();
      if (key.as_string() == kTagKey) {
        if (tag) return n.doc()->error_at(key.offset(), fmt::format("duplicate field `{}`", kTagKey));
        auto t = read_tag(val, kKindTags);
        if (!t) return std::move(t).error();
        tag = *t;
      }
      key = val.next_sibling();
    }
    if (!tag) return n.doc()->error_at(n.offset(), fmt::format("missing field `{}`", kTagKey));
    // The tag member is no field of any variant, so the object is passed whole.
    return decode_variant(*tag, VariantInput{n, false, n, 0});
  }
  if (n.type() == JsonType::array) {
    if (n.size() == 0) return n.doc()->error_at(n.offset(), fmt::format("missing field `{}`", kTagKey));
    JsonNode first = n.first_child();
    auto t = read_tag(first, kKindTags);
    if (!t) return std::move(t).error();
    return decode_variant(*t, VariantInput{n, true, first.next_sibling(), n.size() - 1});
  }
  return invalid_type(n, "internally tagged enum EventKind");
}

Result<CitationVerdict> deserialize_citation_verdict(const JsonNode& n) {
  if (n.type() == JsonType::string) {
    auto t = read_tag(n, kVerdictTags);
    if (!t) return std::move(t).error();
    return static_cast<CitationVerdict>(*t);
  }
  if (n.type() == JsonType::object) {
    if (n.size() != 1) return invalid_value(n, "map", "map with a single key");
    JsonNode key = n.first_child();
    auto t = read_tag(key, kVerdictTags);
    if (!t) return std::move(t).error();
    JsonNode val = key.next_sibling();
    bool unit = val.type() == JsonType::null || (val.type() == JsonType::object && val.size() == 0);
    if (!unit) return invalid_type(val, "unit");
    return static_cast<CitationVerdict>(*t);
  }
  return invalid_type(n, "string or map");
}

}  // namespace corvane
