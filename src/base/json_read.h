// Reading JSON: parse_json() checks the syntax and builds a compact tree
// (JsonDoc) whose nodes are read in place. Every error message ends in
// " at line {} column {}".
#pragma once

#include "base/error.h"
#include "base/json_value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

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
    bool scratch;  // string lives in scratch_ (it had escapes)
    uint32_t offset;
    uint32_t next;   // index just past this node's subtree
    uint32_t count;  // array elements / object members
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

// A doc per thread, reused across parses.
JsonDoc& thread_doc();

}  // namespace corvane
