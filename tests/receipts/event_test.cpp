#include "receipts/event.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono;

UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : UtcTime{};
}

std::string reparse_and_write(std::string_view text) {
  auto e = parse_event_json(text);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message);
  return e.ok() ? event_json(*e) : "";
}

TEST(EventJson, WorkedExamplesByteForByte) {
  Event copied{at("2025-03-01T09:00:00Z"), ContentCopied{"(unknown)", 42}};
  EXPECT_EQ(
      event_json(copied),
      R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_copied","source_app":"(unknown)","length":42}})j");

  Event pasted{at("2025-03-01T09:00:05Z") + milliseconds(250), ContentPasted{{}, {}, "(unknown)", {}, 0}};
  EXPECT_EQ(event_json(pasted),
            R"j({"timestamp":"2025-03-01T09:00:05.250Z","kind":{"kind":"content_pasted","source_app":null,)j"
            R"j("source_age_secs":null,"destination_app":"(unknown)","destination_doc_title":null,"length":0}})j");

  Event gap{at("2025-03-01T10:00:00Z"),
            CoverageGap{at("2025-03-01T08:00:00Z"), at("2025-03-01T10:00:00Z"), "machine asleep or suspended", {}}};
  EXPECT_EQ(event_json(gap),
            R"j({"timestamp":"2025-03-01T10:00:00Z","kind":{"kind":"coverage_gap","from":"2025-03-01T08:00:00Z",)j"
            R"j("to":"2025-03-01T10:00:00Z","reason":"machine asleep or suspended","unchanged_files":[]}})j");
}

TEST(EventJson, EveryVariantRoundTripsToIdenticalBytes) {
  UtcTime t = at("2025-03-01T09:00:00.123456Z");
  std::vector<Event> events = {
      {t, AppFocus{"com.example.editor"}},
      {t, BrowserNav{"example.org"}},
      {t, AiToolUse{"assistant", 10, 4294967295u}},
      {t, Paste{"a", "b", 7}},
      {t, ContentCopied{"chatgpt.com", 3}},
      {t, ContentPasted{"claude.ai", 12, "Editor", "Brief \"final\"\n", 99}},
      {t, FileSave{std::string(64, 'a'), "docx", "Brief.docx"}},
      {t, CitationLookup{"[2020] UKSC 1", "registry", CitationVerdict::parties_mismatch, "https://x.test/a"}},
      {t, CitationLookup{"c", "s", CitationVerdict::unverifiable, std::nullopt}},
      {t, CoverageGap{t - hours(1), t, "Corvane was not running", {"a.txt", "b \\ c"}}},
  };
  for (const auto& e : events) {
    std::string bytes = event_json(e);
    auto back = parse_event_json(bytes);
    ASSERT_TRUE(back.ok()) << bytes << " : " << back.error().message;
    EXPECT_EQ(*back, e) << bytes;
    EXPECT_EQ(event_json(*back), bytes);
  }
}

TEST(EventJson, EscapingTable) {
  Event e{at("2025-03-01T09:00:00Z"), AppFocus{std::string("q\"b\\t\tu\x01s/\xc3\xa9\x7f\x1f")}};
  EXPECT_EQ(event_json(e), std::string(R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"app_focus",)j") +
                               "\"app_bundle_id\":\"q\\\"b\\\\t\\tu\\u0001s/\xc3\xa9\x7f\\u001f\"}}");
}

TEST(EventJson, FractionDigits) {
  UtcTime base = at("2025-03-01T09:00:00Z");
  struct Case {
    nanoseconds add;
    const char* text;
  } cases[] = {{0ns, "2025-03-01T09:00:00Z"},
               {1ns, "2025-03-01T09:00:00.000000001Z"},
               {10us, "2025-03-01T09:00:00.000010Z"},
               {120ms, "2025-03-01T09:00:00.120Z"},
               {5ms, "2025-03-01T09:00:00.005Z"}};
  for (const auto& c : cases) {
    std::string bytes = event_json(Event{base + c.add, AppFocus{"x"}});
    EXPECT_NE(bytes.find(std::string("\"timestamp\":\"") + c.text + "\""), std::string::npos) << bytes;
  }
}

TEST(EventJson, AcceptedForms) {
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      // tag after other members, unknown member ignored
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"length":3,"kind":"content_copied","source_app":"(unknown)","extra":true}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_copied","source_app":"(unknown)","length":3}})j"},
      // array forms of the kind and of the whole event
      {R"j(["2025-03-01T09:00:00Z",["content_copied","(unknown)",3]])j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_copied","source_app":"(unknown)","length":3}})j"},
      // defaults of basename and unchanged_files
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":["file_save","ab","pdf"]})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"file_save","file_hash":"ab","extension":"pdf","basename":""}})j"},
      {R"j({"kind":{"kind":"file_save","file_hash":"ab","extension":""},"timestamp":"2025-03-01T09:00:00Z"})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"file_save","file_hash":"ab","extension":"","basename":""}})j"},
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"coverage_gap","from":"2025-03-01T08:00:00Z","to":"2025-03-01T09:00:00Z","reason":"r"}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"coverage_gap","from":"2025-03-01T08:00:00Z","to":"2025-03-01T09:00:00Z","reason":"r","unchanged_files":[]}})j"},
      // optional members left out read as absent
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_pasted","destination_app":"X","length":1}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_pasted","source_app":null,"source_age_secs":null,"destination_app":"X","destination_doc_title":null,"length":1}})j"},
      // offsets are applied; white space around the value
      {" \t{\"timestamp\":\"2025-03-01 "
       "10:00:00+01:00\",\"kind\":{\"kind\":\"app_focus\",\"app_bundle_id\":\"a\"}}\r\n ",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"app_focus","app_bundle_id":"a"}})j"},
      // verdict as a single-key map, escaped tag key
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"k\u0069nd":"citation_lookup","cite":"c","source":"s","status":{"not_found":null},"canonical_url":null}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"citation_lookup","cite":"c","source":"s","status":"not_found","canonical_url":null}})j"},
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"citation_lookup","cite":"c","source":"s","status":{"verified":{}}}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"citation_lookup","cite":"c","source":"s","status":"verified","canonical_url":null}})j"},
      {R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"ai_tool_use","tool_id":"t","chars_in":4294967295,"chars_out":0}})j",
       R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"ai_tool_use","tool_id":"t","chars_in":4294967295,"chars_out":0}})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse_and_write(c.in), c.written) << c.in;
}

// Messages without the position suffix.
std::string error_of(std::string_view text) {
  auto e = parse_event_json(text);
  if (e.ok()) return "<ok>";
  const std::string& m = e.error().message;
  size_t at = m.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << m;
  return m.substr(0, at);
}

TEST(EventJson, ReadErrors) {
  const std::string ts = R"j("timestamp":"2025-03-01T09:00:00Z")j";
  auto with_kind = [&](const std::string& kind) { return "{" + ts + ",\"kind\":" + kind + "}"; };
  struct Case {
    std::string in;
    const char* msg;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Event"},
      {"\"x\"", "invalid type: string \"x\", expected struct Event"},
      {"", "EOF while parsing a value"},
      {"{" + ts + "}", "missing field `kind`"},
      {R"j({"kind":{"kind":"app_focus","app_bundle_id":"a"}})j", "missing field `timestamp`"},
      {"{}", "missing field `timestamp`"},
      {"{" + ts + "," + ts + "}", "duplicate field `timestamp`"},
      {R"j(["2025-03-01T09:00:00Z"])j", "invalid length 1, expected struct Event with 2 elements"},
      {R"j(["2025-03-01T09:00:00Z",["app_focus","a"],3])j", "trailing characters"},
      {R"j(["2025-03-01T09:00:00Z",["app_focus","a"],])j", "trailing comma"},
      {with_kind(R"j({"kind":"app_focus","app_bundle_id":"a"})j") + " x", "trailing characters"},
      {with_kind(R"j({"kind":6,"app_bundle_id":"a"})j"), "invalid type: integer `6`, expected variant identifier"},
      {with_kind(R"j({"kind":"FileSave"})j"),
       "unknown variant `FileSave`, expected one of `app_focus`, `browser_nav`, `ai_tool_use`, `paste`, "
       "`content_copied`, `content_pasted`, `file_save`, `citation_lookup`, `coverage_gap`"},
      {with_kind(R"j({"kind":"app_focus","kind":"app_focus","app_bundle_id":"a"})j"), "duplicate field `kind`"},
      {with_kind(R"j({"app_bundle_id":"a"})j"), "missing field `kind`"},
      {with_kind("[]"), "missing field `kind`"},
      {with_kind("true"), "invalid type: boolean `true`, expected internally tagged enum EventKind"},
      {with_kind(R"j(["content_pasted","a",1,"b",null])j"),
       "invalid length 4, expected struct variant EventKind::ContentPasted with 5 elements"},
      {with_kind(R"j(["app_focus"])j"), "invalid length 0, expected struct variant EventKind::AppFocus with 1 element"},
      {with_kind(R"j(["app_focus","a","b"])j"), "invalid length 2, expected 1 element in sequence"},
      {with_kind(R"j(["content_copied","a",3,4])j"), "invalid length 3, expected 2 elements in sequence"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":4294967296})j"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":-1})j"),
       "invalid value: integer `-1`, expected u32"},
      // -0 is no integer apart from 0: a float, not "integer `0`".
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":-0})j"),
       "invalid type: floating point `-0.0`, expected u32"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":3.0})j"),
       "invalid type: floating point `3.0`, expected u32"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":1e2})j"),
       "invalid type: floating point `100.0`, expected u32"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","length":"3"})j"),
       "invalid type: string \"3\", expected u32"},
      {with_kind(R"j({"kind":"content_copied","source_app":null,"length":3})j"),
       "invalid type: null, expected a string"},
      {with_kind(R"j({"kind":"content_copied","source_app":"a","source_app":"b","length":3})j"),
       "duplicate field `source_app`"},
      {with_kind(R"j({"kind":"content_copied","length":3})j"), "missing field `source_app`"},
      {with_kind(R"j({"kind":"content_pasted","source_app":"a"})j"), "missing field `destination_app`"},
      {with_kind(R"j({"kind":"citation_lookup","cite":"c","source":"s","status":{"verified":null,"not_found":null}})j"),
       "invalid value: map, expected map with a single key"},
      {with_kind(R"j({"kind":"citation_lookup","cite":"c","source":"s","status":{}})j"),
       "invalid value: map, expected map with a single key"},
      {with_kind(R"j({"kind":"citation_lookup","cite":"c","source":"s","status":5})j"),
       "invalid type: integer `5`, expected string or map"},
      {with_kind(R"j({"kind":"citation_lookup","cite":"c","source":"s","status":"maybe"})j"),
       "unknown variant `maybe`, expected one of `verified`, `parties_mismatch`, `not_found`, `unverifiable`"},
      {R"j({"timestamp":"2025-03-01T09:00:00","kind":{"kind":"app_focus","app_bundle_id":"a"}})j",
       "premature end of input"},
      {R"j({"timestamp":5,"kind":{"kind":"app_focus","app_bundle_id":"a"}})j",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {with_kind(R"j({"kind":"coverage_gap","from":"x","to":"2025-03-01T09:00:00Z","reason":"r"})j"),
       "input contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.msg) << c.in;
}

TEST(EventJson, ErrorsCarryPosition) {
  auto e = parse_event_json(R"j({"timestamp":"2025-03-01T09:00:00Z","kind":["app_focus","a"]} x)j");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "trailing characters at line 1 column 63");
  auto nested = parse_event_json("{\n\"timestamp\": 5}");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message,
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 2 column 14");
  auto eof = parse_event_json("");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(EventJson, MalformedInputNeverCrashes) {
  const std::string deep(132, '[');
  const char* inputs[] = {"{",           "[",        "{\"timestamp\"", "{\"a\":", "\"\\u", "\"\\ud800\"",
                          "\"\\udc00\"", "\"\xff\"", deep.c_str(),     "-",       "01",    "1.",
                          "1e",          "nul",      "{\"a\" 1}",      "{1:2}",   "[1 2]"};
  for (const char* in : inputs) EXPECT_FALSE(parse_event_json(in).ok()) << in;
}

}  // namespace
}  // namespace corvane
