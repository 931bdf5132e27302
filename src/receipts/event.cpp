#include "receipts/event.h"

#include "base/json_decode.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"

#include <array>

namespace corvane {

namespace {
constexpr std::array<std::string_view, 9> kKindTags = {"app_focus", "browser_nav",     "ai_tool_use",
                                                       "paste",     "content_copied",  "content_pasted",
                                                       "file_save", "citation_lookup", "coverage_gap"};
constexpr std::array<std::string_view, 9> kKindExpect = {
    "struct variant EventKind::AppFocus",      "struct variant EventKind::BrowserNav",
    "struct variant EventKind::AiToolUse",     "struct variant EventKind::Paste",
    "struct variant EventKind::ContentCopied", "struct variant EventKind::ContentPasted",
    "struct variant EventKind::FileSave",      "struct variant EventKind::CitationLookup",
    "struct variant EventKind::CoverageGap"};
constexpr std::array<std::string_view, 4> kVerdictTags = {"verified", "parties_mismatch", "not_found", "unverifiable"};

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

void write_event_kind_tag(ObjectWriter& w, const EventKind& kind) { w.field_str("kind", event_kind_tag(kind)); }
void write_unchanged_files_entry(ObjectWriter& w, const std::vector<std::string>& files) {
  w.field_str_list("unchanged_files", files);
}

std::optional<uint64_t> widen(const std::optional<uint32_t>& v) {
  if (v) return *v;
  return std::nullopt;
}

Result<std::optional<uint32_t>> read_opt_u32(JsonNode n) {
  if (n.type() == JsonType::null) return std::optional<uint32_t>();
  auto r = read_u32(n);
  if (!r) return std::move(r).error();
  return std::optional<uint32_t>(*r);
}

using Req = FieldSpec::Presence;

// Reads the variant's fields from an object node, or from `count` array
// elements starting at `first`.
struct VariantInput {
  JsonNode at;
  bool is_array;
  JsonNode first;
  uint32_t count;
};

Status decode_variant_fields(const VariantInput& in, std::string_view expect, std::span<const FieldSpec> fields) {
  if (in.is_array) return decode_sequence(in.at, in.first, in.count, expect, fields, DecodeMode::content);
  return decode_record(in.at, expect, fields, DecodeMode::content);
}

// One field of a variant: its name, whether it must be there, and how it is
// read into its member.
template <class V>
struct VariantField {
  std::string_view name;
  Req presence;
  Status (*read)(V&, JsonNode);
};

template <auto Member, auto Reader>
Status read_member(auto& v, JsonNode n) {
  auto r = Reader(n);
  if (!r) return std::move(r).error();
  v.*Member = std::move(*r);
  return ok_status();
}

// The fields of each variant, in declaration order; every variant has its
// specialisation.
template <class V>
extern const VariantField<V> kFields[];
template <>
constexpr VariantField<AppFocus> kFields<AppFocus>[] = {
    {"app_bundle_id", Req::required, read_member<&AppFocus::app_bundle_id, read_string>}};
template <>
constexpr VariantField<BrowserNav> kFields<BrowserNav>[] = {
    {"hostname", Req::required, read_member<&BrowserNav::hostname, read_string>}};
template <>
constexpr VariantField<AiToolUse> kFields<AiToolUse>[] = {
    {"tool_id", Req::required, read_member<&AiToolUse::tool_id, read_string>},
    {"chars_in", Req::required, read_member<&AiToolUse::chars_in, read_u32>},
    {"chars_out", Req::required, read_member<&AiToolUse::chars_out, read_u32>}};
template <>
constexpr VariantField<Paste> kFields<Paste>[] = {
    {"source_app", Req::required, read_member<&Paste::source_app, read_string>},
    {"dest_app", Req::required, read_member<&Paste::dest_app, read_string>},
    {"length", Req::required, read_member<&Paste::length, read_u32>}};
template <>
constexpr VariantField<ContentCopied> kFields<ContentCopied>[] = {
    {"source_app", Req::required, read_member<&ContentCopied::source_app, read_string>},
    {"length", Req::required, read_member<&ContentCopied::length, read_u32>}};
template <>
constexpr VariantField<ContentPasted> kFields<ContentPasted>[] = {
    {"source_app", Req::optional, read_member<&ContentPasted::source_app, read_opt_string>},
    {"source_age_secs", Req::optional, read_member<&ContentPasted::source_age_secs, read_opt_u32>},
    {"destination_app", Req::required, read_member<&ContentPasted::destination_app, read_string>},
    {"destination_doc_title", Req::optional, read_member<&ContentPasted::destination_doc_title, read_opt_string>},
    {"length", Req::required, read_member<&ContentPasted::length, read_u32>}};
template <>
constexpr VariantField<FileSave> kFields<FileSave>[] = {
    {"file_hash", Req::required, read_member<&FileSave::file_hash, read_string>},
    {"extension", Req::required, read_member<&FileSave::extension, read_string>},
    {"basename", Req::defaulted, read_member<&FileSave::basename, read_string>}};
template <>
constexpr VariantField<CitationLookup> kFields<CitationLookup>[] = {
    {"cite", Req::required, read_member<&CitationLookup::cite, read_string>},
    {"source", Req::required, read_member<&CitationLookup::source, read_string>},
    {"status", Req::required, read_member<&CitationLookup::status, deserialize_citation_verdict>},
    {"canonical_url", Req::optional, read_member<&CitationLookup::canonical_url, read_opt_string>}};
template <>
constexpr VariantField<CoverageGap> kFields<CoverageGap>[] = {
    {"from", Req::required, read_member<&CoverageGap::from, read_datetime>},
    {"to", Req::required, read_member<&CoverageGap::to, read_datetime>},
    {"reason", Req::required, read_member<&CoverageGap::reason, read_string>},
    {"unchanged_files", Req::defaulted, read_member<&CoverageGap::unchanged_files, read_string_list>}};

// A variant field bound to the value being read, as decode_record reads it.
template <class V>
struct BoundField {
  const VariantField<V>* field;
  V* value;
  Status operator()(JsonNode n) { return field->read(*value, n); }
};

template <class V, size_t... I>
Result<EventKind> decode_as(const VariantInput& in, std::string_view expect, std::index_sequence<I...>) {
  V v;
  BoundField<V> bound[] = {{&kFields<V>[I], &v}...};
  const FieldSpec specs[] = {{kFields<V>[I].name, kFields<V>[I].presence, bound[I]}...};
  if (auto st = decode_variant_fields(in, expect, specs); !st) return std::move(st).error();
  return EventKind(std::move(v));
}

template <class V>
Result<EventKind> decode_variant_as(const VariantInput& in, std::string_view expect) {
  return decode_as<V>(in, expect, std::make_index_sequence<std::size(kFields<V>)>());
}

using VariantDecoder = Result<EventKind> (*)(const VariantInput&, std::string_view);

template <size_t... I>
constexpr std::array<VariantDecoder, sizeof...(I)> variant_decoders(std::index_sequence<I...>) {
  return {&decode_variant_as<std::variant_alternative_t<I, EventKind>>...};
}
constexpr auto kDecoders = variant_decoders(std::make_index_sequence<std::variant_size_v<EventKind>>());
static_assert(kDecoders.size() == kKindExpect.size());

Result<EventKind> decode_variant(size_t tag, const VariantInput& in) { return kDecoders[tag](in, kKindExpect[tag]); }

Result<Event> decode_event(JsonNode n) {
  Event e;
  auto ts = into(e.timestamp, read_datetime);
  auto kind = [&e](JsonNode v) -> Status {
    auto k = deserialize_event_kind(v);
    if (!k) return std::move(k).error();
    e.kind = std::move(*k);
    return ok_status();
  };
  FieldSpec f[] = {{"timestamp", Req::required, ts}, {"kind", Req::required, kind}};
  if (auto st = decode_record(n, "struct Event", f, DecodeMode::text); !st) return std::move(st).error();
  return e;
}
}  // namespace

std::string_view event_kind_tag(const EventKind& kind) { return kKindTags[kind.index()]; }
std::string_view citation_verdict_tag(CitationVerdict v) { return kVerdictTags[static_cast<size_t>(v)]; }

void write_event_kind_field(ObjectWriter& w, const EventKind& kind) {
  w.key("kind");
  ObjectWriter v(w.out());
  write_event_kind_tag(v, kind);
  std::visit(
      [&v](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, AppFocus>) {
          v.field_str("app_bundle_id", k.app_bundle_id);
        } else if constexpr (std::is_same_v<T, BrowserNav>) {
          v.field_str("hostname", k.hostname);
        } else if constexpr (std::is_same_v<T, AiToolUse>) {
          v.field_str("tool_id", k.tool_id);
          v.field_u64("chars_in", k.chars_in);
          v.field_u64("chars_out", k.chars_out);
        } else if constexpr (std::is_same_v<T, Paste>) {
          v.field_str("source_app", k.source_app);
          v.field_str("dest_app", k.dest_app);
          v.field_u64("length", k.length);
        } else if constexpr (std::is_same_v<T, ContentCopied>) {
          v.field_str("source_app", k.source_app);
          v.field_u64("length", k.length);
        } else if constexpr (std::is_same_v<T, ContentPasted>) {
          v.field_opt_str("source_app", k.source_app);
          v.field_opt_u64("source_age_secs", widen(k.source_age_secs));
          v.field_str("destination_app", k.destination_app);
          v.field_opt_str("destination_doc_title", k.destination_doc_title);
          v.field_u64("length", k.length);
        } else if constexpr (std::is_same_v<T, FileSave>) {
          v.field_str("file_hash", k.file_hash);
          v.field_str("extension", k.extension);
          v.field_str("basename", k.basename);
        } else if constexpr (std::is_same_v<T, CitationLookup>) {
          v.field_str("cite", k.cite);
          v.field_str("source", k.source);
          v.field_str("status", citation_verdict_tag(k.status));
          v.field_opt_str("canonical_url", k.canonical_url);
        } else {
          v.field_time("from", k.from);
          v.field_time("to", k.to);
          v.field_str("reason", k.reason);
          write_unchanged_files_entry(v, k.unchanged_files);
        }
      },
      kind);
  v.finish();
}

void write_event_json(const Event& event, std::string& out) {
  ObjectWriter w(out);
  w.field_time("timestamp", event.timestamp);
  write_event_kind_field(w, event.kind);
  w.finish();
}

std::string event_json(const Event& event) {
  std::string out;
  out.reserve(192);
  write_event_json(event, out);
  return out;
}

Result<Event> parse_event_json(std::string_view text) { return decode_json_text<Event>(text, decode_event); }

Result<EventKind> deserialize_event_kind(const JsonNode& n) {
  if (n.type() == JsonType::object) {
    std::optional<size_t> tag;
    JsonNode key = n.first_child();
    for (uint32_t i = 0; i < n.size(); ++i) {
      JsonNode val = key.next_sibling();
      if (key.as_string() == "kind") {
        if (tag) return n.doc()->error_at(key.offset(), "duplicate field `kind`");
        auto t = read_tag(val, kKindTags);
        if (!t) return std::move(t).error();
        tag = *t;
      }
      key = val.next_sibling();
    }
    if (!tag) return n.doc()->error_at(n.offset(), "missing field `kind`");
    // The tag member is no field of any variant, so the object is passed whole.
    return decode_variant(*tag, VariantInput{n, false, n, 0});
  }
  if (n.type() == JsonType::array) {
    if (n.size() == 0) return n.doc()->error_at(n.offset(), "missing field `kind`");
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
