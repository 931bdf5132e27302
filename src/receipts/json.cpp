/*
 * Writes and reads JSON for the receipts code: string escaping and two object writers append
 * straight to a std::string, and a JsonValue tree can be written compact or canonical, with sorted
 * keys and fixed float text. Reading fills a JsonDoc with a flat array of nodes in document order.
 * Each node's next index points past its subtree, and strings are kept as offsets into the source
 * text or into a shared scratch buffer. JsonNode views walk that array, and the decode helpers
 * turn nodes into typed fields, reporting errors by line and column. A doc must be parsed before
 * its nodes are read, and parsing again clears them.
 */
#include "receipts/json.h"

#include "receipts/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace corvane {

// ---- writing ---------------------------------------------------------------

namespace {
// 0 = unchanged, otherwise the escape letter ('u' for \u00XX).
constexpr auto kEscape = [] {
  // Every control byte first gets 'u', then the five with short escapes are overwritten. Bytes
  // from 0x80 up stay 0, so UTF-8 passes through unchanged.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char esc = kEscape[static_cast<unsigned char>(s[i])];
    if (esc == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += esc;
    if (esc == 'u') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_u64(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars has room for any value and
  // its result is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void ObjectWriter::key(std::string_view k) {
  // A comma goes before every member except the first. The caller must write the value right after
  // key, or the output is malformed.
  if (has_member_) out_ += ',';
  has_member_ = true;
  append_json_string(out_, k);
  out_ += ':';
}

void ObjectWriter::field_str(std::string_view k, std::string_view v) {
  key(k);
  append_json_string(out_, v);
}
void ObjectWriter::field_opt_str(std::string_view k, const std::optional<std::string>& v) {
  key(k);
  // An absent optional is written as null rather than leaving the key out.
  if (v) append_json_string(out_, *v);
  else out_ += "null";
}
void ObjectWriter::field_u64(std::string_view k, uint64_t v) {
  key(k);
  append_u64(out_, v);
}
void ObjectWriter::field_opt_u64(std::string_view k, const std::optional<uint64_t>& v) {
  key(k);
  if (v) append_u64(out_, *v);
  else out_ += "null";
}
void ObjectWriter::field_bool(std::string_view k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
}
void ObjectWriter::field_null(std::string_view k) {
  key(k);
  out_ += "null";
}
void ObjectWriter::field_time(std::string_view k, UtcTime t) {
  key(k);
  out_ += '"';
  // Times are written as a quoted string in the form produced by append_utc.
  append_utc(out_, t);
  out_ += '"';
}
void ObjectWriter::field_str_list(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  out_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ',';
    append_json_string(out_, v[i]);
  }
  out_ += ']';
}

void PrettyObjectWriter::key(std::string_view k) {
  if (has_member_) out_ += ',';
  has_member_ = true;
  out_ += '\n';
  // Each member goes on its own line, indented two spaces per level below the object's own level.
  // At level_ 0 this gives a newline, two spaces, then "key": .
  out_.append(2 * (level_ + 1), ' ');
  append_json_string(out_, k);
  out_ += ": ";
}
void PrettyObjectWriter::field_str(std::string_view k, std::string_view v) {
  key(k);
  append_json_string(out_, v);
}
void PrettyObjectWriter::field_opt_str(std::string_view k, const std::optional<std::string>& v) {
  key(k);
  if (v) append_json_string(out_, *v);
  else out_ += "null";
}
void PrettyObjectWriter::field_time(std::string_view k, UtcTime t) {
  key(k);
  out_ += '"';
  append_utc(out_, t);
  out_ += '"';
}
void PrettyObjectWriter::finish() {
  // The closing brace sits on its own line at the object's level, e.g. two spaces at level_ 1.
  out_ += '\n';
  out_.append(2 * level_, ' ');
  out_ += '}';
}

// ---- generic values ----------------------------------------------------------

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
  // Non-negative values become unsigned_int, so a number has one type however it was built, and
  // negative_int only ever holds values below zero.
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

const JsonValue* JsonValue::find(std::string_view key) const {
  // Linear scan that returns the first member with this key.
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue v) {
  // An existing key keeps its place and takes the new value; only an unseen key is appended. So
  // keys added through set stay unique.
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
}

namespace {
// Shortest round-trip digits and the decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exp10 = 0;       // value = d.ddd x 10^exp10
};

Decimal decompose(double d) {
  Decimal out;
  out.negative = std::signbit(d);
  double a = std::fabs(d);
  if (a == 0) {
    out.digits = "0";
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // The '+' is skipped because from_chars takes no leading plus, while a '-' is read as part of
  // the exponent.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') out.digits += c;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exp10 = exp;
  return out;
}

// Plain notation with at least one digit after the point.
void append_plain(std::string& out, const Decimal& dec) {
  // With exp10 >= 0 there are exp10+1 integer digits. Digits "15" at exp10 3 give "1500.0", and
  // "12345" at exp10 1 give "12.345". With exp10 < 0, zeros fill after the point, so "25" at exp10
  // -3 gives "0.0025".
  const std::string& dg = dec.digits;
  int e = dec.exp10;
  if (e >= 0) {
    size_t int_len = static_cast<size_t>(e) + 1;
    if (dg.size() <= int_len) {
      out += dg;
      out.append(int_len - dg.size(), '0');
      out += ".0";
    } else {
      out.append(dg, 0, int_len);
      out += '.';
      out.append(dg, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += dg;
  }
}
}  // namespace

// Plain notation is used for exp10 from -5 to 15, scientific with a signed exponent otherwise.
// 1e16 becomes "1e+16", 1.5e-7 becomes "1.5e-7", and 0.00001 stays "0.00001". The sign goes out
// before the zero check, so -0.0 is written "-0.0".
void append_canonical_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON; never produced
    out += "null";
    return;
  }
  Decimal dec = decompose(d);
  if (dec.negative) out += '-';
  if (dec.digits == "0") {
    out += "0.0";
    return;
  }
  if (dec.exp10 >= -5 && dec.exp10 <= 15) {
    append_plain(out, dec);
    return;
  }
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
// The canonical flag only changes member order: compact output keeps insertion order. Floats use
// the canonical text in both modes.
void write_value(const JsonValue& v, std::string& out, bool canonical) {
  switch (v.type()) {
    case JsonType::null: out += "null"; break;
    case JsonType::boolean: out += v.as_bool() ? "true" : "false"; break;
    case JsonType::unsigned_int: append_u64(out, v.as_u64()); break;
    case JsonType::negative_int:
      out += '-';
      // Negating in unsigned arithmetic avoids the overflow that would come from negating
      // INT64_MIN: 0 - 2^63 wraps to 2^63, and -5 gives 5.
      append_u64(out, 0 - static_cast<uint64_t>(v.as_i64()));
      break;
    case JsonType::floating: append_canonical_double(out, v.as_double()); break;
    case JsonType::string: append_json_string(out, v.as_string()); break;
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
      // Sorting pointers leaves the value untouched, and the stable sort keeps any repeated keys
      // in their original order.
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

// ---- reading -----------------------------------------------------------------

class JsonParser {
 public:
  JsonParser(JsonDoc& doc, std::string_view src) : doc_(doc), s_(src) {}

  // end_ is stored after the trailing white space, so when trailing text is allowed the caller can
  // learn where the value stopped.
  Status run(bool allow_trailing) {
    skip_ws();
    if (auto st = value(0); !st) return st;
    skip_ws();
    doc_.end_ = static_cast<uint32_t>(pos_);
    if (!allow_trailing && pos_ < s_.size()) return doc_.error_at(doc_.end_, "trailing characters");
    return ok_status();
  }

 private:
  // The root is parsed at depth 0 and containers are refused at depth 128, so at most 128 nested
  // arrays or objects are accepted and recursion stays bounded.
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= s_.size(); }
  // Callers check at_end first, since peek does not check the position.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the four JSON white space bytes are skipped.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  Error fail(std::string_view msg) const { return doc_.error_at(static_cast<uint32_t>(pos_), msg); }
  Error fail_eof(std::string_view msg) const { return doc_.error_at_end(msg); }

  // Nodes are appended in document order, so a container's children follow it directly. offset is
  // the byte where the value starts, which is used for error positions.
  uint32_t push(JsonType t) {
    JsonDoc::Node n{};
    n.type = t;
    n.offset = static_cast<uint32_t>(pos_);
    doc_.nodes_.push_back(n);
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }
  // Must run after all children are pushed. next then points to the node after the subtree. For
  // [1,2] at index 0, the array's next is 3 and the 1's next is 2.
  void close(uint32_t idx) { doc_.nodes_[idx].next = static_cast<uint32_t>(doc_.nodes_.size()); }

  Status value(int depth) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n': return literal("null", JsonType::null, false);
      case 't': return literal("true", JsonType::boolean, true);
      case 'f': return literal("false", JsonType::boolean, false);
      case '"': {
        uint32_t idx = push(JsonType::string);
        if (auto st = string_body(idx); !st) return st;
        close(idx);
        return ok_status();
      }
      case '[': return array(depth);
      case '{': return object(depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected value");
    }
  }

  // The bytes are compared one by one, so "nul" at the end of the text is an EOF error and "nulx"
  // is "expected ident". For null, b is just set to false.
  Status literal(std::string_view word, JsonType t, bool b) {
    uint32_t idx = push(t);
    for (char c : word) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (s_[pos_] != c) return fail("expected ident");
      ++pos_;
    }
    doc_.nodes_[idx].b = b;
    close(idx);
    return ok_status();
  }

  Status number() {
    // The node is pushed first as unsigned_int so it gets the start offset, and its type is fixed
    // once the whole number is read.
    uint32_t idx = push(JsonType::unsigned_int);
    size_t start = pos_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++pos_;
    }
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
    uint64_t mag = 0;
    bool overflow = false;
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        unsigned d = peek() - '0';
        // Once mag*10+d would pass UINT64_MAX, digits are still consumed but mag stops growing.
        // 18446744073709551615 fits, while ...616 sets overflow and is read as a double.
        if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        else mag = mag * 10 + d;
        ++pos_;
      }
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    JsonDoc::Node& n = doc_.nodes_[idx];
    constexpr uint64_t kMinMag = uint64_t(1) << 63;
    // "-0" has no integer form apart from 0: it reads as the float -0.0.
    if (!is_float && !overflow && (!neg || (mag != 0 && mag <= kMinMag))) {
      if (neg) {
        n.type = JsonType::negative_int;
        // 2^63 cannot be cast to int64_t and then negated, so INT64_MIN is set directly.
        n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      } else {
        n.u = mag;
      }
    } else {
      double d = 0;
      auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
      // Only a '-' right after e or E counts as underflow. "1e-400" reads as 0.0 (or -0.0 when
      // negative), while "1e400" is an error at the number's first byte.
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        std::string_view text = s_.substr(start, pos_ - start);
        size_t e = text.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        if (!tiny) return doc_.error_at(static_cast<uint32_t>(start), "number out of range");
        d = neg ? -0.0 : 0.0;
      } else if (r.ec != std::errc()) {
        return doc_.error_at(static_cast<uint32_t>(start), "invalid number");
      }
      n.type = JsonType::floating;
      n.d = d;
    }
    close(idx);
    return ok_status();
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits of either case, e.g. "00E9" gives 0xE9. It stops at the first
  // bad digit, with the position left on that digit.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      int h = hex_val(s_[pos_]);
      if (h < 0) return fail("invalid escape");
      v = v << 4 | static_cast<uint32_t>(h);
      ++pos_;
    }
    return v;
  }

  // Reads a string starting at the opening quote into node idx.
  Status string_body(uint32_t idx) {
    ++pos_;  // opening quote
    size_t start = pos_;
    bool escaped = false;
    size_t scratch_start = 0;
    std::string& scratch = doc_.scratch_;
    for (;;) {
      // Fast scan over plain ASCII.
      while (pos_ < s_.size()) {
        unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (at_end()) return fail_eof("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        JsonDoc::Node& n = doc_.nodes_[idx];
        if (escaped) {
          scratch.append(s_.data() + start, pos_ - start);
          n.scratch = true;
          n.str_off = static_cast<uint32_t>(scratch_start);
          n.str_len = static_cast<uint32_t>(scratch.size() - scratch_start);
        } else {
          n.str_off = static_cast<uint32_t>(start);
          n.str_len = static_cast<uint32_t>(pos_ - start);
        }
        ++pos_;
        return ok_status();
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Non-ASCII bytes are checked with next_code_point. The result is an error only when it is
      // 0xFFFD after one byte was consumed. Valid bytes stay in the raw run, so they are copied
      // unchanged.
      if (c >= 0x80) {
        size_t before = pos_;
        if (next_code_point(s_, pos_) == 0xFFFD && pos_ - before == 1) {
          pos_ = before;
          return fail("invalid unicode code point");
        }
        continue;
      }
      // Backslash: move what came before into scratch, then decode.
      if (!escaped) {
        // On the first escape, the scratch offset where this string begins is recorded. Later
        // escapes keep appending after it.
        escaped = true;
        scratch_start = scratch.size();
      }
      scratch.append(s_.data() + start, pos_ - start);
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::move(cp).error();
          uint32_t v = *cp;
          if (v >= 0xDC00 && v <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (v >= 0xD800 && v <= 0xDBFF) {
            // Two bytes are needed for the backslash and the u, so a string ending after the high
            // surrogate is reported as EOF.
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_code_point(scratch, v);
          break;
        }
        default:
          // Step back so the error column points at the bad escape letter.
          --pos_;
          return fail("invalid escape");
      }
      // The next raw run starts just after the escape.
      start = pos_;
    }
  }

  // count holds only the direct children. Readers reach them through first_child and next_sibling,
  // so nested nodes are never counted. "[1,]" fails with "trailing comma".
  Status array(int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    uint32_t idx = push(JsonType::array);
    ++pos_;
    uint32_t count = 0;
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        if (auto st = value(depth + 1); !st) return st;
        ++count;
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (peek() != ',') return fail("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() == ']') return fail("trailing comma");
      }
    }
    doc_.nodes_[idx].count = count;
    close(idx);
    return ok_status();
  }

  Status object(int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    uint32_t idx = push(JsonType::object);
    ++pos_;
    uint32_t count = 0;
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        // Keys are string nodes pushed between the values, so an object's children alternate key,
        // value, and count holds pairs, not nodes.
        if (peek() != '"') return fail("key must be a string");
        uint32_t key = push(JsonType::string);
        if (auto st = string_body(key); !st) return st;
        close(key);
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_ws();
        if (auto st = value(depth + 1); !st) return st;
        ++count;
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (peek() != ',') return fail("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() == '}') return fail("trailing comma");
      }
    }
    doc_.nodes_[idx].count = count;
    close(idx);
    return ok_status();
  }

  JsonDoc& doc_;
  std::string_view s_;
  size_t pos_ = 0;
};

// Clearing the nodes, scratch and end_ lets one JsonDoc be reused, as thread_doc does. The size
// limit exists because offsets, lengths and indices are stored as uint32_t.
Status JsonDoc::parse(std::string_view text, bool allow_trailing) {
  src_ = text;
  nodes_.clear();
  scratch_.clear();
  end_ = 0;
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return Error("input too large");
  JsonParser p(*this, text);
  return p.run(allow_trailing);
}

namespace {
// Line and column of byte position p; `at_byte` counts the byte at p as
// column 1 after the line start, else p is the end of the text.
Error positioned(std::string_view src, size_t p, bool at_byte, std::string_view msg) {
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < p; ++i) {
    if (src[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", msg, line, p - line_start + (at_byte ? 1 : 0)));
}
}  // namespace

Error JsonDoc::error_at(uint32_t offset, std::string_view msg) const {
  // An offset at or past the end is reported the same way as an EOF error.
  if (offset >= src_.size()) return error_at_end(msg);
  return positioned(src_, offset, true, msg);
}

Error JsonDoc::error_at_end(std::string_view msg) const { return positioned(src_, src_.size(), false, msg); }

JsonDoc& thread_doc() {
  // One doc per thread keeps the capacity of its node and scratch buffers between parses. Any
  // JsonNode from it stops being valid at the next parse on that thread.
  thread_local JsonDoc doc;
  return doc;
}

Result<JsonValue> parse_json_value(std::string_view text) {
  // A local doc is used and the result converted into a JsonValue that owns copies of its strings,
  // so the result does not depend on the text or on any shared doc.
  JsonDoc doc;
  if (auto st = doc.parse(text); !st) return std::move(st).error();
  return doc.root().to_value();
}

// ---- nodes -----------------------------------------------------------------------

JsonType JsonNode::type() const { return doc_->node(index_).type; }
// Each accessor reads one field of the node; only the field that matches the node's type holds a
// meaningful value.
bool JsonNode::as_bool() const { return doc_->node(index_).b; }
uint64_t JsonNode::as_u64() const { return doc_->node(index_).u; }
int64_t JsonNode::as_i64() const { return doc_->node(index_).i; }
double JsonNode::as_double() const { return doc_->node(index_).d; }
std::string_view JsonNode::as_string() const { return doc_->str(doc_->node(index_)); }
uint32_t JsonNode::size() const { return doc_->node(index_).count; }
uint32_t JsonNode::offset() const { return doc_->node(index_).offset; }
JsonNode JsonNode::next_sibling() const { return {doc_, doc_->node(index_).next}; }

JsonValue JsonNode::to_value() const {
  switch (type()) {
    case JsonType::null: return JsonValue::null();
    case JsonType::boolean: return JsonValue::boolean(as_bool());
    case JsonType::unsigned_int: return JsonValue::unsigned_int(as_u64());
    case JsonType::negative_int: return JsonValue::integer(as_i64());
    case JsonType::floating: return JsonValue::floating(as_double());
    case JsonType::string: return JsonValue::string(std::string(as_string()));
    case JsonType::array: {
      std::vector<JsonValue> items;
      items.reserve(size());
      JsonNode c = first_child();
      for (uint32_t i = 0; i < size(); ++i, c = c.next_sibling()) items.push_back(c.to_value());
      return JsonValue::array(std::move(items));
    }
    case JsonType::object: {
      std::vector<JsonValue::Member> members;
      members.reserve(size());
      JsonNode c = first_child();
      // A repeated key keeps one member: the last value, at the first
      // key's place (a value holds a key once, so no writer repeats it).
      std::unordered_map<std::string_view, size_t> seen;
      for (uint32_t i = 0; i < size(); ++i) {
        JsonNode v = c.next_sibling();
        auto [at, fresh] = seen.try_emplace(c.as_string(), members.size());
        if (fresh) {
          members.emplace_back(std::string(c.as_string()), v.to_value());
        } else {
          members[at->second].second = v.to_value();
        }
        c = v.next_sibling();
      }
      return JsonValue::object(std::move(members));
    }
  }
  // Reached only if the type is outside the enumeration.
  return JsonValue::null();
}

// ---- decoding ---------------------------------------------------------------------

namespace {
// Shortest digits in the style of a float's display: plain for moderate
// exponents (with ".0" for whole numbers), scientific otherwise.
std::string describe_double(double d) {
  std::string out;
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  Decimal dec = decompose(d);
  if (dec.negative) out += '-';
  if (dec.digits == "0") return out + "0.0";
  int kk = dec.exp10 + 1;
  if (kk > -5 && kk <= 16) {
    append_plain(out, dec);
  } else {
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string describe_unexpected(JsonNode n) {
  switch (n.type()) {
    case JsonType::null: return "null";
    case JsonType::boolean: return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::unsigned_int: return fmt::format("integer `{}`", n.as_u64());
    case JsonType::negative_int: return fmt::format("integer `{}`", n.as_i64());
    case JsonType::floating: return fmt::format("floating point `{}`", describe_double(n.as_double()));
    case JsonType::string: return "string " + debug_quote(n.as_string());
    case JsonType::array: return "sequence";
    case JsonType::object: return "map";
  }
  return "value";
}

// The error is placed at the node's first byte and names what was found, e.g. "invalid type:
// integer `5`, expected a string".
Error invalid_type(JsonNode n, std::string_view expected) {
  return n.doc()->error_at(n.offset(), fmt::format("invalid type: {}, expected {}", describe_unexpected(n), expected));
}

Error invalid_value(JsonNode n, std::string_view unexpected, std::string_view expected) {
  return n.doc()->error_at(n.offset(), fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Result<std::string> read_string(JsonNode n) {
  if (n.type() != JsonType::string) return invalid_type(n, "a string");
  return std::string(n.as_string());
}

namespace {
// A value too large for T, or any negative integer, is an invalid value. For u32, 4294967296 fails
// this way. Floats, including 1.0, and all other types are an invalid type.
template <class T>
Result<T> read_unsigned(JsonNode n, std::string_view name) {
  switch (n.type()) {
    case JsonType::unsigned_int:
      if (n.as_u64() > std::numeric_limits<T>::max())
        return invalid_value(n, fmt::format("integer `{}`", n.as_u64()), name);
      return static_cast<T>(n.as_u64());
    case JsonType::negative_int:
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
  // A malformed date keeps the date parser's message, placed at the string's first byte.
  if (!t) return n.doc()->error_at(n.offset(), t.error().message);
  return *t;
}

Result<std::vector<std::string>> read_string_list(JsonNode n) {
  if (n.type() != JsonType::array) return invalid_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.size());
  JsonNode c = n.first_child();
  // The first element that is not a string stops the read with that element's error.
  for (uint32_t i = 0; i < n.size(); ++i, c = c.next_sibling()) {
    auto s = read_string(c);
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<std::string>> read_opt_string(JsonNode n) {
  // Only an explicit null gives an empty optional. Whether a missing key is allowed is decided by
  // the field's presence in decode_record.
  if (n.type() == JsonType::null) return std::optional<std::string>();
  auto s = read_string(n);
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

// Object keys are matched to fields by name, and keys that match no field are skipped. A repeated
// field fails at its key, and each matched field's read runs on its value in text order.
// Afterwards, only fields marked required can cause a "missing field" error, placed at the
// object's start. An array is decoded by position instead.
Status decode_record(JsonNode n, std::string_view expecting, std::span<const FieldSpec> fields, DecodeMode mode) {
  const JsonDoc* doc = n.doc();
  if (n.type() == JsonType::object) {
    uint64_t seen = 0;  // records have far fewer than 64 fields
    JsonNode key = n.first_child();
    for (uint32_t i = 0; i < n.size(); ++i) {
      JsonNode val = key.next_sibling();
      std::string_view k = key.as_string();
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name != k) continue;
        if (seen & (uint64_t(1) << f))
          return doc->error_at(key.offset(), fmt::format("duplicate field `{}`", fields[f].name));
        seen |= uint64_t(1) << f;
        if (auto st = fields[f].read(val); !st) return st;
        break;
      }
      key = val.next_sibling();
    }
    for (size_t f = 0; f < fields.size(); ++f) {
      if ((seen & (uint64_t(1) << f)) || fields[f].presence != FieldSpec::required) continue;
      return doc->error_at(n.offset(), fmt::format("missing field `{}`", fields[f].name));
    }
    return ok_status();
  }
  if (n.type() == JsonType::array) return decode_sequence(n, n.first_child(), n.size(), expecting, fields, mode);
  return invalid_type(n, expecting);
}

// Fields are matched to elements in order. A field past the last element is allowed only if it is
// defaulted. With two fields and one element, and the second not defaulted, this gives "invalid
// length 1, expected <expecting> with 2 elements".
Status decode_sequence(JsonNode at, JsonNode first, uint32_t count, std::string_view expecting,
                       std::span<const FieldSpec> fields, DecodeMode mode) {
  const JsonDoc* doc = at.doc();
  // Gives the plural ending for "element", so one field reads "element" and other counts read
  // "elements".
  auto plural = [](size_t k) { return k == 1 ? "" : "s"; };
  JsonNode c = first;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (f >= count) {
      if (fields[f].presence == FieldSpec::defaulted) continue;
      return doc->error_at(at.offset(), fmt::format("invalid length {}, expected {} with {} element{}", f, expecting,
                                                    fields.size(), plural(fields.size())));
    }
    if (auto st = fields[f].read(c); !st) return st;
    c = c.next_sibling();
  }
  if (count > fields.size()) {
    // After the loop, c is the first extra element. Text mode reports it there as trailing
    // characters; other modes report the length at the sequence's start.
    if (mode == DecodeMode::text) return doc->error_at(c.offset(), "trailing characters");
    return doc->error_at(at.offset(), fmt::format("invalid length {}, expected {} element{} in sequence", count,
                                                  fields.size(), plural(fields.size())));
  }
  return ok_status();
}

}  // namespace corvane
