#include "receipts/event.h"

#include "base/json_write.h"
#include "base/json_value.h"
#include "base/json_read.h"
#include "base/json_decode.h"

#include <array>

namespace corvane {

namespace {
constexpr std::array<std::string_view, 9> kKindTags = {
    "app_focus", "browser_nav", "ai_tool_use", "paste", "content_copied",
    "content_pasted", "file_save", "citation_lookup", "coverage_gap"};
constexpr std::array<std::string_view, 9> kKindExpect = {
    "struct variant EventKind::AppFocus",      "struct variant EventKind::BrowserNav",
    "struct variant EventKind::AiToolUse",     "struct variant EventKind::Paste",
    "struct variant EventKind::ContentCopied", "struct variant EventKind::ContentPasted",
    "struct variant EventKind::FileSave",      "struct variant EventKind::CitationLookup",
    "struct variant EventKind::CoverageGap"};
constexpr std::array<std::string_view, 4> kVerdictTags = {"verified", "parties_mismatch", "not_found",
                                                          "unverifiable"};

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

auto opt_u32_into(std::optional<uint32_t>& target) {
  return [&target](JsonNode n) -> Status {
    if (n.type() == JsonType::null) {
      target.reset();
      return ok_status();
    }
    auto r = read_u32(n);
    if (!r) return std::move(r).error();
    target = *r;
    return ok_status();
  };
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

Result<EventKind> decode_variant(size_t tag, const VariantInput& in) {
  std::string_view expect = kKindExpect[tag];
  switch (tag) {
    case 0: {
      AppFocus v;
      auto a = into(v.app_bundle_id, read_string);
      FieldSpec f[] = {{"app_bundle_id", Req::required, a}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 1: {
      BrowserNav v;
      auto a = into(v.hostname, read_string);
      FieldSpec f[] = {{"hostname", Req::required, a}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 2: {
      AiToolUse v;
      auto a = into(v.tool_id, read_string);
      auto b = into(v.chars_in, read_u32);
      auto c = into(v.chars_out, read_u32);
      FieldSpec f[] = {{"tool_id", Req::required, a}, {"chars_in", Req::required, b}, {"chars_out", Req::required, c}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 3: {
      Paste v;
      auto a = into(v.source_app, read_string);
      auto b = into(v.dest_app, read_string);
      auto c = into(v.length, read_u32);
      FieldSpec f[] = {{"source_app", Req::required, a}, {"dest_app", Req::required, b}, {"length", Req::required, c}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 4: {
      ContentCopied v;
      auto a = into(v.source_app, read_string);
      auto b = into(v.length, read_u32);
      FieldSpec f[] = {{"source_app", Req::required, a}, {"length", Req::required, b}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 5: {
      ContentPasted v;
      auto a = into(v.source_app, read_opt_string);
      auto b = opt_u32_into(v.source_age_secs);
      auto c = into(v.destination_app, read_string);
      auto d = into(v.destination_doc_title, read_opt_string);
      auto e = into(v.length, read_u32);
      FieldSpec f[] = {{"source_app", Req::optional, a},
                       {"source_age_secs", Req::optional, b},
                       {"destination_app", Req::required, c},
                       {"destination_doc_title", Req::optional, d},
                       {"length", Req::required, e}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 6: {
      FileSave v;
      auto a = into(v.file_hash, read_string);
      auto b = into(v.extension, read_string);
      auto c = into(v.basename, read_string);
      FieldSpec f[] = {{"file_hash", Req::required, a}, {"extension", Req::required, b}, {"basename", Req::defaulted, c}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    case 7: {
      CitationLookup v;
      auto a = into(v.cite, read_string);
      auto b = into(v.source, read_string);
      auto c = into(v.status, deserialize_citation_verdict);
      auto d = into(v.canonical_url, read_opt_string);
      FieldSpec f[] = {{"cite", Req::required, a},
                       {"source", Req::required, b},
                       {"status", Req::required, c},
                       {"canonical_url", Req::optional, d}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
    default: {
      CoverageGap v;
      auto a = into(v.from, read_datetime);
      auto b = into(v.to, read_datetime);
      auto c = into(v.reason, read_string);
      auto d = into(v.unchanged_files, read_string_list);
      FieldSpec f[] = {{"from", Req::required, a},
                       {"to", Req::required, b},
                       {"reason", Req::required, c},
                       {"unchanged_files", Req::defaulted, d}};
      if (auto st = decode_variant_fields(in, expect, f); !st) return std::move(st).error();
      return EventKind(std::move(v));
    }
  }
}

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
