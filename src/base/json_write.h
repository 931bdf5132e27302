// Writing JSON: the one string-escaping table every writer uses, the
// compact object writer with the "," rule, and the pretty object writer.
#pragma once

#include "base/datetime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Appends s as a JSON string: quotation marks, and the escapes \" \\ \b \t \n
// \f \r and \u00XX for other bytes below 0x20; every other byte unchanged.
void append_json_string(std::string& out, std::string_view s);
void append_u64(std::string& out, uint64_t v);
// The other values of the records, an absent one as null.
void append_json_bool(std::string& out, bool v);
void append_json_time(std::string& out, UtcTime t);  // the records' date-time text, quoted
void append_json_opt_string(std::string& out, const std::optional<std::string>& v);
void append_json_opt_u64(std::string& out, const std::optional<uint64_t>& v);
void append_json_string_list(std::string& out, const std::vector<std::string>& v);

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
  // A writer of an object that is the value of the member just keyed.
  ObjectWriter nested() { return ObjectWriter(out_); }

  // Writes "," when needed, then the key and ":". The caller writes the value.
  void key(std::string_view k);

  void field_str(std::string_view k, std::string_view v);
  void field_opt_str(std::string_view k, const std::optional<std::string>& v);
  void field_u64(std::string_view k, uint64_t v);
  void field_bool(std::string_view k, bool v);
  void field_null(std::string_view k);
  void field_time(std::string_view k, UtcTime t);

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
  int level() const { return level_; }
  std::string& out() { return out_; }
  PrettyObjectWriter nested() { return PrettyObjectWriter(out_, level_ + 1); }
  void finish();

 private:
  std::string& out_;
  int level_;
  bool has_member_ = false;
};

}  // namespace corvane
