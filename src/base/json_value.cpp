/*
 * Builds generic JSON values and writes them back out as text. Each factory sets the type tag and
 * the one field that matches it. integer() stores non-negative numbers as unsigned_int, matching
 * the parser, which gives negative_int only for values below zero. write_value recurses over the
 * tree for both outputs. The canonical flag only sorts object members by key bytes; floats use the
 * same shortest-decimal form either way.
 */
#include "base/json_value.h"

#include "base/json_write.h"
#include "base/shortest_decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.type_ = JsonType::boolean;
  v.b_ = b;
  return v;
}
JsonValue JsonValue::unsigned_int(uint64_t u) {
  JsonValue v;
  v.type_ = JsonType::unsigned_int;
  v.u_ = u;
  return v;
}
JsonValue JsonValue::integer(int64_t i) {
  // integer(5) becomes unsigned_int 5, and only integer(-5) is negative_int.
  if (i >= 0) return unsigned_int(static_cast<uint64_t>(i));
  JsonValue v;
  v.type_ = JsonType::negative_int;
  v.i_ = i;
  return v;
}
JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.type_ = JsonType::floating;
  v.d_ = d;
  return v;
}
JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = JsonType::string;
  v.s_ = std::move(s);
  return v;
}
JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = JsonType::array;
  v.items_ = std::move(items);
  return v;
}
JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = JsonType::object;
  v.members_ = std::move(members);
  return v;
}

// Linear scan that returns the first member with the key. The pointer stays valid until members_
// changes.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

// An existing key keeps its position and takes the new value; a new key is appended.
void JsonValue::set(std::string key, JsonValue v) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
}

void append_canonical_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON; never produced
    out += "null";
    return;
  }
  Decimal dec = shortest_decimal(d);
  // The sign is written before the zero test, so a zero with the sign flag set comes out as
  // "-0.0".
  if (dec.negative) out += '-';
  if (dec.digits == "0") {
    out += "0.0";
    return;
  }
  if (dec.exp10 >= -5 && dec.exp10 <= 15) {
    append_plain_decimal(out, dec);
    return;
  }
  // Digits "15" with exp10 20 give "1.5e+20"; digits "3" with exp10 -7 give "3e-7".
  out += dec.digits[0];
  if (dec.digits.size() > 1) {
    out += '.';
    out.append(dec.digits, 1, std::string::npos);
  }
  out += 'e';
  out += dec.exp10 < 0 ? '-' : '+';
  append_u64(out, static_cast<uint64_t>(std::abs(dec.exp10)));
}

namespace {
void write_value(const JsonValue& v, std::string& out, bool canonical) {
  switch (v.type()) {
    case JsonType::null:
      out += "null";
      break;
    case JsonType::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case JsonType::unsigned_int:
      append_u64(out, v.as_u64());
      break;
    case JsonType::negative_int:
      out += '-';
      // Unsigned subtraction gives the magnitude without overflow: -5 gives 5, and INT64_MIN gives
      // 9223372036854775808.
      append_u64(out, 0 - static_cast<uint64_t>(v.as_i64()));
      break;
    case JsonType::floating:
      append_canonical_double(out, v.as_double());
      break;
    case JsonType::string:
      append_json_string(out, v.as_string());
      break;
    case JsonType::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out, canonical);
      }
      out += ']';
      break;
    }
    case JsonType::object: {
      // Sorts pointers so members are not copied. stable_sort keeps repeated keys in their
      // original order, and compact output keeps insertion order.
      std::vector<const JsonValue::Member*> order;
      order.reserve(v.members().size());
      for (const auto& m : v.members()) order.push_back(&m);
      if (canonical) {
        // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
        std::stable_sort(order.begin(), order.end(),
                         [](const JsonValue::Member* a, const JsonValue::Member* b) { return a->first < b->first; });
      }
      out += '{';
      bool first = true;
      for (const auto* m : order) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, m->first);
        out += ':';
        write_value(m->second, out, canonical);
      }
      out += '}';
      break;
    }
  }
}
}  // namespace

void write_canonical_json(const JsonValue& v, std::string& out) { write_value(v, out, true); }
void write_compact_json(const JsonValue& v, std::string& out) { write_value(v, out, false); }
std::string to_compact_json(const JsonValue& v) {
  std::string out;
  write_compact_json(v, out);
  return out;
}

}  // namespace corvane
