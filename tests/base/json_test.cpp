/*
 * Checks the JSON writer and reader by their output: canonical text from write_canonical_json,
 * compact text from to_compact_json, and the exact messages and value types from parse_json_value.
 * Reader tests parse first and then compare one of the two written forms, so a change to either
 * writer shows up in both groups. Each expected error names a line and column, so a change to the
 * wording or to how positions are counted breaks these strings.
 */
#include "base/json_read.h"
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

// Wraps the append-style writer so each case compares one string; out starts empty, so the result
// holds only v's text.
std::string canonical(const JsonValue& v) {
  std::string out;
  write_canonical_json(v, out);
  return out;
}

TEST(CanonicalJson, KeysSortByBytes) {
  JsonValue v =
      JsonValue::object({{"schema", JsonValue::string("s")},
                         {"a", JsonValue::null()},
                         {"_", JsonValue::null()},
                         {"A", JsonValue::null()},
                         {"date_x", JsonValue::null()},
                         {"date", JsonValue::null()},
                         {"\xc3\xa9t\xc3\xa9", JsonValue::null()},
                         {"z", JsonValue::object({{"b", JsonValue::boolean(true)}, {"a", JsonValue::array()}})}});
  // Keys compare as raw bytes: 'A' (0x41) comes before '_' (0x5F), which comes before 'a' (0x61);
  // a prefix such as "date" comes before "date_x"; a key whose first byte is above 0x7F comes
  // last; the nested object "z" is sorted too.
  EXPECT_EQ(canonical(v),
            "{\"A\":null,\"_\":null,\"a\":null,\"date\":null,\"date_x\":null,\"schema\":\"s\","
            "\"z\":{\"a\":[],\"b\":true},\"\xc3\xa9t\xc3\xa9\":null}");
  // An object with no members writes as a bare {} with no whitespace.
  EXPECT_EQ(canonical(JsonValue::object()), "{}");
}

TEST(CanonicalJson, Numbers) {
  struct Case {
    JsonValue v;
    const char* text;
  } cases[] = {
      {JsonValue::unsigned_int(0), "0"},
      {JsonValue::integer(-5), "-5"},
      {JsonValue::unsigned_int(18446744073709551615ull), "18446744073709551615"},
      {JsonValue::integer(INT64_MIN), "-9223372036854775808"},
      {JsonValue::floating(1.0), "1.0"},
      {JsonValue::floating(100.0), "100.0"},
      {JsonValue::floating(12.34), "12.34"},
      {JsonValue::floating(1e16), "1e+16"},
      {JsonValue::floating(1.5e16), "1.5e+16"},
      {JsonValue::floating(1e15), "1000000000000000.0"},
      {JsonValue::floating(0.00001), "0.00001"},
      {JsonValue::floating(0.000001), "1e-6"},
      {JsonValue::floating(2.5e-7), "2.5e-7"},
      {JsonValue::floating(0.0), "0.0"},
      {JsonValue::floating(-0.0), "-0.0"},
      {JsonValue::floating(-2.5), "-2.5"},
      {JsonValue::floating(0.1 + 0.2), "0.30000000000000004"},
  };
  // Floats always carry a fraction or an exponent, so they never read back as integers: 1.0 keeps
  // ".0", 1e15 is written in full while 1e16 takes exponent form, 0.00001 stays positional while
  // 0.000001 becomes 1e-6, negative zero keeps its sign, and 0.1+0.2 prints as
  // 0.30000000000000004, not 0.3.
  for (const auto& c : cases) EXPECT_EQ(canonical(c.v), c.text);
}

TEST(CanonicalJson, StringEscapes) {
  EXPECT_EQ(canonical(JsonValue::string("\t\"\\\x01/\xc3\xa9\x7f\b\f\n\r")),
            "\"\\t\\\"\\\\\\u0001/\xc3\xa9\x7f\\b\\f\\n\\r\"");
}

TEST(JsonReader, ValuesRoundTripThroughCompactForm) {
  const char* text = R"({"a":[1,-2,2.5,true,false,null,"x\u00e9\ud83d\ude00"],"b":{}})";
  auto v = parse_json_value(text);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(to_compact_json(*v), "{\"a\":[1,-2,2.5,true,false,null,\"x\xc3\xa9\xf0\x9f\x98\x80\"],\"b\":{}}");
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
  };
  // A column is the 1-based position of the offending byte, but at EOF it is the count of bytes
  // consumed (0 for empty input), so "nul" hits EOF at 3 while "nulx" fails on its fourth byte; an
  // out-of-range number is reported at its first byte.
  for (const auto& c : cases) {
    auto v = parse_json_value(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message, c.msg) << c.in;
  }
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
  // A run of 100000 open brackets must end in an error and not in deep recursion.
  std::string deep(100000, '[');
  auto v = parse_json_value(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message.find("recursion limit exceeded"), std::string::npos);
  // 127 nested levels must still parse.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse_json_value(ok).ok());
}

TEST(JsonReader, ARepeatedKeyKeepsItsLastValueAtItsFirstPlace) {
  auto v = parse_json_value(R"({"b":1,"a":{"x":1,"x":[2],"y":0},"b":3,"b":{"k":4}})");
  ASSERT_TRUE(v.ok());
  // A later duplicate replaces the value, but the key stays where it first appeared: "b" leads the
  // compact form with its last value {"k":4}, while the canonical form sorts it after "a".
  EXPECT_EQ(to_compact_json(*v), R"({"b":{"k":4},"a":{"x":[2],"y":0}})");
  EXPECT_EQ(canonical(*v), R"({"a":{"x":[2],"y":0},"b":{"k":4}})");
}

TEST(JsonReader, HugeIntegersBecomeDoubles) {
  // Integers above the unsigned 64-bit maximum or below INT64_MIN become floating; INT64_MIN
  // itself stays negative_int, "-0" becomes a floating negative zero so its sign survives, and
  // plain 0 is unsigned_int.
  auto v = parse_json_value("[18446744073709551616,-9223372036854775809,-9223372036854775808,-0,0]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items()[0].type(), JsonType::floating);
  EXPECT_EQ(v->items()[1].type(), JsonType::floating);
  EXPECT_EQ(v->items()[2].type(), JsonType::negative_int);
  EXPECT_EQ(v->items()[3].type(), JsonType::floating);
  EXPECT_TRUE(std::signbit(v->items()[3].as_double()));
  EXPECT_EQ(v->items()[4].type(), JsonType::unsigned_int);
}

}  // namespace
}  // namespace corvane
