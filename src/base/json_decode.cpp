/*
 * Turns nodes of a parsed JsonDoc into strings, integers, booleans, times and records. Each
 * failure is worded as "invalid type: X, expected Y" or "invalid value: ..." and placed at the
 * node's offset through the document's error_at. describe_unexpected names what was found, quoting
 * strings and giving floats in shortest digits. decode_record matches an object's keys against a
 * table of FieldSpec entries, each of which reads its own value, or hands an array to
 * decode_sequence to be read by position. DecodeMode only changes how a sequence that is too long
 * is reported.
 */
#include "base/json_decode.h"

#include "base/shortest_decimal.h"

#include <fmt/format.h>

#include <cmath>

namespace corvane {

namespace {
// Shortest digits in the style of a float's display: plain for moderate
// exponents (with ".0" for whole numbers), scientific otherwise.
std::string describe_double(double d) {
  std::string out;
  // Values that are not finite have no digits, so they get fixed words.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  Decimal dec = shortest_decimal(d);
  if (dec.negative) out += '-';
  // Zero is written with ".0" so it reads as a float; a negative zero keeps its sign.
  if (dec.digits == "0") return out + "0.0";
  // exp10 is the power of ten of the first digit, so kk counts the digits before the point: 1.5
  // has exp10 0 and kk 1, and 0.001 has exp10 -3 and kk -2.
  int kk = dec.exp10 + 1;
  // kk from -4 to 16 gives plain digits. 1e15 (kk 16) is plain, while 1e16 (kk 17) and 1e-6 (kk
  // -5) take the scientific form.
  if (kk > -5 && kk <= 16) {
    append_plain_decimal(out, dec);
  } else {
    // The scientific form is the first digit, the other digits after a point, then the exponent:
    // digits "125" with exp10 20 give "1.25e20".
    out += dec.digits[0];
    if (dec.digits.size() > 1) {
      out += '.';
      out.append(dec.digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(dec.exp10);
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

// Scalars are named with their value, containers only by kind; strings are quoted with their
// escapes.
std::string describe_unexpected(JsonNode n) {
  switch (n.type()) {
    case JsonType::null:
      return "null";
    case JsonType::boolean:
      return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::unsigned_int:
      return fmt::format("integer `{}`", n.as_u64());
    case JsonType::negative_int:
      return fmt::format("integer `{}`", n.as_i64());
    case JsonType::floating:
      return fmt::format("floating point `{}`", describe_double(n.as_double()));
    case JsonType::string:
      return "string " + debug_quote(n.as_string());
    case JsonType::array:
      return "sequence";
    case JsonType::object:
      return "map";
  }
  // Reached only when type() gives a value outside the listed cases.
  return "value";
}

Error invalid_type(JsonNode n, std::string_view expected) {
  return n.doc()->error_at(n.offset(), fmt::format("invalid type: {}, expected {}", describe_unexpected(n), expected));
}

Error invalid_value(JsonNode n, std::string_view unexpected, std::string_view expected) {
  return n.doc()->error_at(n.offset(), fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

// Anything but a string is a type error; the text is copied into an owned std::string.
Result<std::string> read_string(JsonNode n) {
  if (n.type() != JsonType::string) return invalid_type(n, "a string");
  return std::string(n.as_string());
}

namespace {
template <class T>
Result<T> read_unsigned(JsonNode n, std::string_view name) {
  switch (n.type()) {
    case JsonType::unsigned_int:
      // A value above T's range is an invalid value, not a wrong type: 4294967296 read as u32
      // fails with "expected u32".
      if (n.as_u64() > std::numeric_limits<T>::max())
        return invalid_value(n, fmt::format("integer `{}`", n.as_u64()), name);
      return static_cast<T>(n.as_u64());
    case JsonType::negative_int:
      // Negative integers are also reported by value; floats and everything else fall to invalid
      // type.
      return invalid_value(n, fmt::format("integer `{}`", n.as_i64()), name);
    default:
      return invalid_type(n, name);
  }
}
}  // namespace

Result<uint32_t> read_u32(JsonNode n) { return read_unsigned<uint32_t>(n, "u32"); }
Result<uint64_t> read_u64(JsonNode n) { return read_unsigned<uint64_t>(n, "u64"); }

Result<bool> read_bool(JsonNode n) {
  if (n.type() != JsonType::boolean) return invalid_type(n, "a boolean");
  return n.as_bool();
}

Result<UtcTime> read_datetime(JsonNode n) {
  if (n.type() != JsonType::string) return invalid_type(n, "an RFC 3339 formatted date and time string");
  auto t = parse_rfc3339(n.as_string());
  // A string that fails parse_rfc3339 keeps that parser's message, placed at the node's offset.
  if (!t) return n.doc()->error_at(n.offset(), t.error().message);
  return *t;
}

Result<std::vector<std::string>> read_string_list(JsonNode n) {
  if (n.type() != JsonType::array) return invalid_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.size());
  JsonNode c = n.first_child();
  // Children are walked by next_sibling, n.size() times; the first one that is not a string ends
  // the read with its error.
  for (uint32_t i = 0; i < n.size(); ++i, c = c.next_sibling()) {
    auto s = read_string(c);
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {
// null as absent, any other value by read.
template <class T>
Result<std::optional<T>> read_opt(JsonNode n, Result<T> (*read)(JsonNode)) {
  // A JSON null stands for absent; anything else must pass read.
  if (n.type() == JsonType::null) return std::optional<T>();
  auto r = read(n);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(*r));
}
}  // namespace

Result<std::optional<std::string>> read_opt_string(JsonNode n) { return read_opt(n, read_string); }
Result<std::optional<uint32_t>> read_opt_u32(JsonNode n) { return read_opt(n, read_u32); }

// In an object, keys and values alternate as siblings, so each step reads a key and its value and
// then moves two nodes on.
Status decode_record(JsonNode n, std::string_view expecting, std::span<const FieldSpec> fields, DecodeMode mode) {
  const JsonDoc* doc = n.doc();
  if (n.type() == JsonType::object) {
    uint64_t seen = 0;  // records have far fewer than 64 fields
    JsonNode key = n.first_child();
    for (uint32_t i = 0; i < n.size(); ++i) {
      JsonNode val = key.next_sibling();
      std::string_view k = key.as_string();
      // A key that matches no spec is skipped without an error.
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name != k) continue;
        // seen gets bit f once field f has been read, so a repeated key fails at that key's
        // offset.
        if (seen & (uint64_t(1) << f))
          return doc->error_at(key.offset(), fmt::format("duplicate field `{}`", fields[f].name));
        seen |= uint64_t(1) << f;
        if (auto st = fields[f].read(val); !st) return st;
        break;
      }
      key = val.next_sibling();
    }
    // After all keys, only fields marked required must have been seen; the others may stay absent.
    for (size_t f = 0; f < fields.size(); ++f) {
      if ((seen & (uint64_t(1) << f)) || fields[f].presence != FieldSpec::required) continue;
      return doc->error_at(n.offset(), fmt::format("missing field `{}`", fields[f].name));
    }
    return ok_status();
  }
  // An array fills the fields in order, by position.
  if (n.type() == JsonType::array) return decode_sequence(n, n.first_child(), n.size(), expecting, fields, mode);
  return invalid_type(n, expecting);
}

Status decode_sequence(JsonNode at, JsonNode first, uint32_t count, std::string_view expecting,
                       std::span<const FieldSpec> fields, DecodeMode mode) {
  const JsonDoc* doc = at.doc();
  auto plural = [](size_t k) { return k == 1 ? "" : "s"; };
  JsonNode c = first;
  for (size_t f = 0; f < fields.size(); ++f) {
    // Fields past count are allowed only when defaulted. With three fields and count 2, the third
    // must be defaulted or the read fails with "invalid length 2, expected ... with 3 elements".
    if (f >= count) {
      if (fields[f].presence == FieldSpec::defaulted) continue;
      return doc->error_at(at.offset(), fmt::format("invalid length {}, expected {} with {} element{}", f, expecting,
                                                    fields.size(), plural(fields.size())));
    }
    if (auto st = fields[f].read(c); !st) return st;
    c = c.next_sibling();
  }
  // Here c is the first extra element. In text mode it is reported as trailing characters at its
  // own offset; otherwise the whole length is reported at the array.
  if (count > fields.size()) {
    if (mode == DecodeMode::text) return doc->error_at(c.offset(), "trailing characters");
    return doc->error_at(at.offset(), fmt::format("invalid length {}, expected {} element{} in sequence", count,
                                                  fields.size(), plural(fields.size())));
  }
  return ok_status();
}

}  // namespace corvane
