/*
 * Parses JSON text into a flat array of nodes inside a JsonDoc, in preorder, and reads values back
 * out of that array. JsonParser walks the text once by recursive descent. It pushes a node when
 * each value starts, and after that value's children are pushed it stores in the node's next field
 * the index just past its subtree, so a sibling is reached by skipping the whole subtree. Strings
 * without escapes point into the source text, while escaped strings are decoded into the doc's
 * shared scratch buffer. positioned() turns a byte offset into the " at line L column C" suffix,
 * and the JsonNode accessors read fields of the node at their own index.
 */
#include "base/json_read.h"

#include "base/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace corvane {

// Keeps one cursor, pos_. Each method leaves pos_ just past what it consumed, and fail() reports
// whatever byte pos_ has reached.
class JsonParser {
 public:
  JsonParser(JsonDoc& doc, std::string_view src) : doc_(doc), s_(src) {}

  // end_ is recorded after the trailing white space is skipped, so "1  " stops at offset 3, which
  // equals the size. A caller that allows trailing text therefore sees leftovers only when
  // something other than white space follows.
  Status run(bool allow_trailing) {
    skip_ws();
    if (auto st = value(0); !st) return st;
    skip_ws();
    doc_.end_ = static_cast<uint32_t>(pos_);
    if (!allow_trailing && pos_ < s_.size()) return doc_.error_at(doc_.end_, "trailing characters");
    return ok_status();
  }

 private:
  // array() and object() check depth before pushing, and the root container is at depth 0. So 128
  // nested containers parse and the 129th fails, which bounds the recursion.
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check, so every caller tests at_end() first.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  // fail() gives the column of the byte at pos_. fail_eof() reports at the end of the text, where
  // the column is that of the last byte: "[1" gives column 2.
  Error fail(std::string_view msg) const { return doc_.error_at(static_cast<uint32_t>(pos_), msg); }
  Error fail_eof(std::string_view msg) const { return doc_.error_at_end(msg); }

  // The node's offset is where the value starts. Callers keep the returned index rather than a
  // reference, because pushing children can reallocate nodes_.
  uint32_t push(JsonType t) {
    JsonDoc::Node n{};
    n.type = t;
    n.offset = static_cast<uint32_t>(pos_);
    doc_.nodes_.push_back(n);
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }
  // Must run after every child has been pushed. For "[1,2]" the array is node 0, its elements are
  // nodes 1 and 2, and close(0) sets next to 3. For a leaf, next is idx + 1.
  void close(uint32_t idx) { doc_.nodes_[idx].next = static_cast<uint32_t>(doc_.nodes_.size()); }

  Status value(int depth) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return literal("null", JsonType::null, false);
      case 't':
        return literal("true", JsonType::boolean, true);
      case 'f':
        return literal("false", JsonType::boolean, false);
      case '"': {
        uint32_t idx = push(JsonType::string);
        if (auto st = string_body(idx); !st) return st;
        close(idx);
        return ok_status();
      }
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected value");
    }
  }

  // Matches the word byte by byte. "nul" at the end of the text is an EOF error; "nulx" fails with
  // "expected ident" at the x.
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

  // The node is pushed as unsigned_int and retyped below. The magnitude is built while the digits
  // are scanned. On overflow, scanning still consumes the whole token, which then goes to the
  // float path.
  Status number() {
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
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        unsigned d = peek() - '0';
        // mag*10+d exceeds the maximum exactly when mag > (max-d)/10. At mag 1844674407370955161,
        // d=5 still fits and gives the maximum, while d=6 sets overflow.
        if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10)
          overflow = true;
        else
          mag = mag * 10 + d;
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
        n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      } else {
        n.u = mag;
      }
    } else {
      double d = 0;
      // Parses the whole token, sign included, from its first byte.
      auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        std::string_view text = s_.substr(start, pos_ - start);
        size_t e = text.find_first_of("eE");
        // Only a negative exponent counts as underflow. "1e-400" reads as 0.0 and "-1e-400" as
        // -0.0, while "1e400" fails with "number out of range".
        bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        if (!tiny) return doc_.error_at(static_cast<uint32_t>(start), "number out of range");
        d = neg ? -0.0 : 0.0;
      } else if (r.ec != std::errc()) {
        // Number errors point at the first byte of the token, not at pos_.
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

  // Reads exactly four hex digits, high digit first: "00e9" gives 0xE9. A non-hex byte fails with
  // "invalid escape" at that byte.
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
    // Once the first backslash is seen, the rest of the string is built in scratch. scratch_start
    // marks where this string begins in the buffer, which earlier strings of the same parse also
    // occupy. start marks the raw run not yet copied.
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
        // For "a\nb", scratch receives "a", then a newline, then "b" here. A string without
        // escapes is never copied and points into the source.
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
      // Raw bytes below 0x20 must be written as escapes.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Non-ASCII bytes stay in the raw run, so they are copied unchanged. Only a 0xFFFD result
      // that consumed a single byte is rejected, and pos_ is restored first so the column points
      // at that byte.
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
        escaped = true;
        scratch_start = scratch.size();
      }
      // Copies the raw run before the backslash, then steps over the backslash.
      scratch.append(s_.data() + start, pos_ - start);
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::move(cp).error();
          uint32_t v = *cp;
          // A low surrogate that appears without a preceding high surrogate is rejected.
          if (v >= 0xDC00 && v <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (v >= 0xD800 && v <= 0xDBFF) {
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
          // Steps back so the error column points at the unknown escape letter.
          --pos_;
          return fail("invalid escape");
      }
      // The next raw run starts after the escape.
      start = pos_;
    }
  }

  // Rejects "[1,]" as a trailing comma and "[1 2]" for the missing separator. count holds the
  // number of elements.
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
    // Written through the index because the element pushes may have moved nodes_.
    doc_.nodes_[idx].count = count;
    close(idx);
    return ok_status();
  }

  // Each key is pushed as a string node directly before its value, so children alternate key and
  // value. Duplicate keys are kept here; count holds the number of pairs.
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

// Clears the nodes and scratch but keeps their capacity. Only a view of text is kept, so text must
// outlive every node read from this doc. Offsets are uint32_t, so larger texts fail before
// parsing, with no position.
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
  // Scans from the start up to p, so the cost grows with p. For src "{\n  x" and p=4 at the x, the
  // line is 2, line_start is 2, and the column is 4-2+1=3.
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
  // An offset at or past the end is reported as the end of the text.
  if (offset >= src_.size()) return error_at_end(msg);
  return positioned(src_, offset, true, msg);
}

Error JsonDoc::error_at_end(std::string_view msg) const { return positioned(src_, src_.size(), false, msg); }

// Constructed on first use in each thread. Another parse on the same thread replaces the tree
// under any JsonNode taken from an earlier parse.
JsonDoc& thread_doc() {
  thread_local JsonDoc doc;
  return doc;
}

// A local doc leaves the thread's doc untouched. Trailing text is not allowed, and to_value copies
// everything out before the doc is destroyed.
Result<JsonValue> parse_json_value(std::string_view text) {
  JsonDoc doc;
  if (auto st = doc.parse(text); !st) return std::move(st).error();
  return doc.root().to_value();
}

// Each value accessor reads the field for one type, so its result means something only when type()
// matches.
JsonType JsonNode::type() const { return doc_->node(index_).type; }
bool JsonNode::as_bool() const { return doc_->node(index_).b; }
uint64_t JsonNode::as_u64() const { return doc_->node(index_).u; }
int64_t JsonNode::as_i64() const { return doc_->node(index_).i; }
double JsonNode::as_double() const { return doc_->node(index_).d; }
std::string_view JsonNode::as_string() const { return doc_->str(doc_->node(index_)); }
uint32_t JsonNode::size() const { return doc_->node(index_).count; }
uint32_t JsonNode::offset() const { return doc_->node(index_).offset; }
// Jumps over this node's whole subtree through its next index.
JsonNode JsonNode::next_sibling() const { return {doc_, doc_->node(index_).next}; }

JsonValue JsonNode::to_value() const {
  switch (type()) {
    case JsonType::null:
      return JsonValue::null();
    case JsonType::boolean:
      return JsonValue::boolean(as_bool());
    case JsonType::unsigned_int:
      return JsonValue::unsigned_int(as_u64());
    case JsonType::negative_int:
      return JsonValue::integer(as_i64());
    case JsonType::floating:
      return JsonValue::floating(as_double());
    case JsonType::string:
      return JsonValue::string(std::string(as_string()));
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
        // Keys are views into the doc and stay valid for this call. {"a":1,"b":2,"a":3} yields
        // [("a",3),("b",2)].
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
  // Reached only for a type value not handled above.
  return JsonValue::null();
}

}  // namespace corvane
