// A generic JSON value and its canonical and compact writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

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

}  // namespace corvane
