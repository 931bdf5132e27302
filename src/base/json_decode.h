// Decoding records from a parsed JSON tree: every record gets the object
// and array forms and the "missing field" / "duplicate field" / "invalid
// length" rules from one place, with the system's value readers and texts.
#pragma once

#include "base/datetime.h"
#include "base/error.h"
#include "base/json_read.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// How a record is being read: directly from a JSON text (extra array elements
// are "trailing characters"), or from a value held for an enum variant
// (extra elements are an "invalid length ... elements in sequence").
enum class DecodeMode { text, content };

// Description of a value for "invalid type: {}, expected {}": "integer `5`",
// "string \"x\"", "map", ...
std::string describe_unexpected(JsonNode n);
Error invalid_type(JsonNode n, std::string_view expected);
Error invalid_value(JsonNode n, std::string_view unexpected, std::string_view expected);

// Value readers with the system's texts.
Result<std::string> read_string(JsonNode n);
Result<uint32_t> read_u32(JsonNode n);
Result<uint64_t> read_u64(JsonNode n);
Result<bool> read_bool(JsonNode n);
Result<UtcTime> read_datetime(JsonNode n);
Result<std::vector<std::string>> read_string_list(JsonNode n);
Result<std::optional<std::string>> read_opt_string(JsonNode n);
Result<std::optional<uint32_t>> read_opt_u32(JsonNode n);

// A non-owning callable reference: Status(JsonNode).
class FieldReader {
 public:
  template <class F>
  FieldReader(F& f) : obj_(&f), call_([](void* o, JsonNode n) { return (*static_cast<F*>(o))(n); }) {}  // NOLINT
  Status operator()(JsonNode n) const { return call_(obj_, n); }

 private:
  void* obj_;
  Status (*call_)(void*, JsonNode);
};

struct FieldSpec {
  enum Presence : uint8_t { required, optional, defaulted };
  std::string_view name;
  Presence presence;
  FieldReader read;
};

// Decodes a record from an object (members by name, unknown keys skipped) or
// an array (fields in order). Missing optional and defaulted fields are left
// as the caller initialised them. `expecting` is the record's expectation
// text ("struct Event"); the array length message counts "with N elements"
// ("with 1 element" for one field).
Status decode_record(JsonNode n, std::string_view expecting, std::span<const FieldSpec> fields, DecodeMode mode);
// The array form over `count` elements starting at `first` (an enum's fields
// after its tag); errors are placed at `at`.
Status decode_sequence(JsonNode at, JsonNode first, uint32_t count, std::string_view expecting,
                       std::span<const FieldSpec> fields, DecodeMode mode);

// Parses text and decodes its root with decode, adding the position to every
// error. The doc is thread-local and reused.
template <class T, class F>
Result<T> decode_json_text(std::string_view text, F&& decode);

// Decoding comes before the check for trailing characters, so a fault inside
// the value is reported first.
template <class T, class F>
Result<T> decode_json_text(std::string_view text, F&& decode) {
  JsonDoc& doc = thread_doc();
  if (auto st = doc.parse(text, true); !st) return std::move(st).error();
  Result<T> r = decode(doc.root());
  if (r.ok() && doc.end_offset() < text.size()) return doc.error_at(doc.end_offset(), "trailing characters");
  return r;
}

}  // namespace corvane
