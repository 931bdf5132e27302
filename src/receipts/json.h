// JSON: the one string-escaping table, compact and canonical writers, a
// generic value, and the reader with the system's error texts.
//
// Reading goes in two steps: parse_json() checks the syntax and builds a
// compact tree (JsonDoc); records are then decoded from its nodes with
// decode_record(), which gives every record the object and array forms and
// the "missing field" / "duplicate field" / "invalid length" rules from one
// place. Every error message ends in " at line {} column {}".
#pragma once

#include "receipts/datetime.h"
#include "receipts/error.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// ---- writing ---------------------------------------------------------------

// Appends s as a JSON string: quotation marks, and the escapes \" \\ \b \t \n
// \f \r and \u00XX for other bytes below 0x20; every other byte unchanged.
void append_json_string(std::string& out, std::string_view s);
void append_u64(std::string& out, uint64_t v);

// Writes one compact object: "{" on construction, members with the ","
// rule, "}" on finish(). Nested objects are written through sub-writers
// on the same buffer.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Goes on with an object whose "{" and first members out already holds.
  struct Continued {};
  ObjectWriter(std::string& out, Continued) : out_(out), has_member_(true) {}
  std::string& out() { return out_; }
  bool has_member() const { return has_member_; }

  // Writes "," when needed, then the key and ":". The caller writes the value.
  void key(std::string_view k);

  void field_str(std::string_view k, std::string_view v);
  void field_opt_str(std::string_view k, const std::optional<std::string>& v);
  void field_u64(std::string_view k, uint64_t v);
  void field_opt_u64(std::string_view k, const std::optional<uint64_t>& v);
  void field_bool(std::string_view k, bool v);
  void field_null(std::string_view k);
  void field_time(std::string_view k, UtcTime t);
  void field_str_list(std::string_view k, const std::vector<std::string>& v);

  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool has_member_ = false;
};

// One object of the pretty form: members on their own lines, two spaces per
// level; finish() writes the closing line.
class PrettyObjectWriter {
 public:
  PrettyObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_ += '{'; }
  void key(std::string_view k);
  void field_str(std::string_view k, std::string_view v);
  void field_opt_str(std::string_view k, const std::optional<std::string>& v);
  void field_time(std::string_view k, UtcTime t);
  int level() const { return level_; }
  std::string& out() { return out_; }
  void finish();

 private:
  std::string& out_;
  int level_;
  bool has_member_ = false;
};

// ---- generic values ----------------------------------------------------------

enum class JsonType : uint8_t { null, boolean, unsigned_int, negative_int, floating, string, array, object };

// An owned JSON value. Objects keep their members in insertion order; the
// canonical writer sorts them.
class JsonValue {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue null() { return {}; }
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(uint64_t u);
  static JsonValue integer(int64_t i);  // negative_int below zero
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<Member> members = {});

  JsonType type() const { return type_; }
  bool as_bool() const { return b_; }
  uint64_t as_u64() const { return u_; }
  int64_t as_i64() const { return i_; }
  double as_double() const { return d_; }
  const std::string& as_string() const { return s_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Object helpers: the first member named key, or nullptr.
  const JsonValue* find(std::string_view key) const;
  void set(std::string key, JsonValue v);  // replaces or appends

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  JsonType type_ = JsonType::null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Canonical form: object keys sorted by their bytes, no white space, the
// shortest round-trip double in plain notation for exponents -5..15.
void write_canonical_json(const JsonValue& v, std::string& out);
// Compact form in member order.
void write_compact_json(const JsonValue& v, std::string& out);
std::string to_compact_json(const JsonValue& v);
// A double as the canonical writer prints it.
void append_canonical_double(std::string& out, double d);

// ---- reading -----------------------------------------------------------------

class JsonDoc;

// A read-only view of one value inside a JsonDoc. Cheap to copy; valid while
// the doc and its source text live.
class JsonNode {
 public:
  JsonNode(const JsonDoc* doc, uint32_t index) : doc_(doc), index_(index) {}
  JsonType type() const;
  bool as_bool() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_double() const;
  std::string_view as_string() const;  // unescaped
  uint32_t size() const;               // elements of an array, members of an object
  uint32_t offset() const;             // byte offset in the source
  const JsonDoc* doc() const { return doc_; }
  uint32_t index() const { return index_; }

  // Children: an array's elements; an object's keys and values alternate
  // (key 0, value 0, key 1, ...), so an object has 2*size() children.
  JsonNode first_child() const { return {doc_, index_ + 1}; }
  JsonNode next_sibling() const;

  // Copies the value out of the doc.
  JsonValue to_value() const;

 private:
  const JsonDoc* doc_;
  uint32_t index_;
};

// The parsed tree of one JSON text. Reusable: parse() clears it first and
// keeps its capacity, so a doc kept across calls allocates nothing after
// warm-up.
class JsonDoc {
 public:
  struct Node {
    JsonType type;
    bool b;
    bool scratch;   // string lives in scratch_ (it had escapes)
    uint32_t offset;
    uint32_t next;  // index just past this node's subtree
    uint32_t count; // array elements / object members
    uint32_t str_off, str_len;
    union {
      uint64_t u;
      int64_t i;
      double d;
    };
  };

  // Parses one value with optional white space around it. Fails on syntax
  // errors and on anything after the value ("trailing characters") unless
  // allow_trailing is set, in which case end_offset() tells where it stopped.
  Status parse(std::string_view text, bool allow_trailing = false);

  JsonNode root() const { return {this, 0}; }
  std::string_view source() const { return src_; }
  uint32_t end_offset() const { return end_; }

  // "msg at line L column C" for a fault at byte offset (C counts from 1).
  Error error_at(uint32_t offset, std::string_view msg) const;
  // The same for a fault noticed at the end of the text.
  Error error_at_end(std::string_view msg) const;

  const Node& node(uint32_t i) const { return nodes_[i]; }
  std::string_view str(const Node& n) const {
    return n.scratch ? std::string_view(scratch_).substr(n.str_off, n.str_len) : src_.substr(n.str_off, n.str_len);
  }

 private:
  friend class JsonParser;
  std::string_view src_;
  std::vector<Node> nodes_;
  std::string scratch_;
  uint32_t end_ = 0;
};

// Parses text whole (white space may surround the value).
Result<JsonValue> parse_json_value(std::string_view text);

// ---- decoding records ----------------------------------------------------------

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
Status decode_record(JsonNode n, std::string_view expecting, std::span<const FieldSpec> fields,
                     DecodeMode mode);
// The array form over `count` elements starting at `first` (an enum's fields
// after its tag); errors are placed at `at`.
Status decode_sequence(JsonNode at, JsonNode first, uint32_t count, std::string_view expecting,
                       std::span<const FieldSpec> fields, DecodeMode mode);

// Parses text and decodes its root with decode, adding the position to every
// error. The doc is thread-local and reused.
template <class T, class F>
Result<T> decode_json_text(std::string_view text, F&& decode);

JsonDoc& thread_doc();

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
