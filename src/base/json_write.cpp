/*
 * Writes JSON text straight into a caller's string through a compile-time escape table, helpers
 * for single values, and object writers that put the commas, keys and braces around them. A writer
 * holds only a reference to the buffer and a flag for whether a member has been written, so key()
 * must come before each value and finish() closes the object.
 */
#include "base/json_write.h"

#include <array>
#include <charconv>

namespace corvane {

namespace {
// 0 = unchanged, otherwise the escape letter ('u' for \u00XX).
constexpr auto kEscape = [] {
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
  // run is where the pending unescaped bytes start; they are copied in one append when an escape
  // or the end is reached.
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
  // The largest uint64_t has 20 digits, so 24 bytes are always enough for to_chars.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_json_time(std::string& out, UtcTime t) {
  out += '"';
  append_utc(out, t);
  out += '"';
}

void append_json_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_string(out, *v);
  else
    out += "null";
}

void append_json_opt_u64(std::string& out, const std::optional<uint64_t>& v) {
  if (v)
    append_u64(out, *v);
  else
    out += "null";
}

void append_json_string_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
}

void ObjectWriter::key(std::string_view k) {
  // has_member_ is the "," rule: every member after the first is preceded by a comma, and a
  // Continued writer starts as if one were already written.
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
  append_json_opt_string(out_, v);
}
void ObjectWriter::field_u64(std::string_view k, uint64_t v) {
  key(k);
  append_u64(out_, v);
}
void ObjectWriter::field_bool(std::string_view k, bool v) {
  key(k);
  append_json_bool(out_, v);
}
void ObjectWriter::field_null(std::string_view k) {
  key(k);
  out_ += "null";
}
void ObjectWriter::field_time(std::string_view k, UtcTime t) {
  key(k);
  append_json_time(out_, t);
}

void PrettyObjectWriter::key(std::string_view k) {
  if (has_member_) out_ += ',';
  has_member_ = true;
  out_ += '\n';
  // Members sit one level deeper than the object; finish() puts the brace back at the object's own
  // level, so at level 0 an empty object comes out as "{", a line break and "}".
  out_.append(2 * (level_ + 1), ' ');
  append_json_string(out_, k);
  out_ += ": ";
}
void PrettyObjectWriter::finish() {
  out_ += '\n';
  out_.append(2 * level_, ' ');
  out_ += '}';
}

}  // namespace corvane
