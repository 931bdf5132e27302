/*
 * Tests the JSON reading and writing of identity certificates: the exact pretty layout, round
 * trips through the compact and pretty writers, timestamps at the ends of the calendar, the
 * lenient input forms the reader accepts, and the exact wording of its errors. sample builds the
 * certificate most tests start from, with the regulator id optional. The error checks compare only
 * the text before the last " at line ", so the position suffix the reader appends is never pinned.
 */
#include "receipts/identity.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The name holds quotes and the organization an ampersand, so escaping is exercised. expires_at
// carries half a second, so the writer's fractional seconds are checked. The key is 43 'A's plus
// '=', 44 characters, which is the length of padded base64 for 32 bytes.
IdentityCertificate sample(std::optional<std::string> regulator = std::nullopt) {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada \"A\" Lovelace", "ada@example.org", "Lovelace & Co", std::move(regulator)};
  c.claim.public_key_b64 = std::string(43, 'A') + "=";
  c.claim.issuer = "Example CA";
  c.claim.issuer_pubkey_b64 = "aXNzdWVy";
  c.claim.enrollment_method = "email";
  c.claim.issued_at = *parse_rfc3339("2025-03-01T09:00:00Z");
  c.claim.expires_at = *parse_rfc3339("2026-03-01T09:00:00.5Z");
  c.issuer_signature_b64 = "c2ln";
  return c;
}

TEST(IdentityJson, PrettyFormLayout) {
  std::string text = identity_certificate_to_json_pretty(sample());
  EXPECT_EQ(text,
            "{\n"
            "  \"claim\": {\n"
            "    \"schema\": \"identity.v1\",\n"
            "    \"subject\": {\n"
            "      \"name\": \"Ada \\\"A\\\" Lovelace\",\n"
            "      \"email\": \"ada@example.org\",\n"
            "      \"organization\": \"Lovelace & Co\",\n"
            "      \"regulator_id\": null\n"
            "    },\n"
            "    \"public_key_b64\": \"" +
                std::string(43, 'A') +
                "=\",\n"
                "    \"issuer\": \"Example CA\",\n"
                "    \"issuer_pubkey_b64\": \"aXNzdWVy\",\n"
                "    \"enrollment_method\": \"email\",\n"
                "    \"issued_at\": \"2025-03-01T09:00:00Z\",\n"
                "    \"expires_at\": \"2026-03-01T09:00:00.500Z\"\n"
                "  },\n"
                "  \"issuer_signature_b64\": \"c2ln\"\n"
                "}");
}

// Each certificate is written compactly, with no newline and no space after a colon. It is then
// read back from the compact text, the pretty text, and the pretty text wrapped in extra
// whitespace. All three must equal the original, with and without a regulator id.
TEST(IdentityJson, BothFormsReadBack) {
  for (auto reg : {std::optional<std::string>(), std::optional<std::string>("SRA-123")}) {
    IdentityCertificate c = sample(reg);
    std::string compact;
    write_identity_certificate_json(c, compact);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    for (const std::string& text :
         {compact, identity_certificate_to_json_pretty(c), "  " + identity_certificate_to_json_pretty(c) + "\n"}) {
      auto back = parse_identity_certificate(text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, c);
    }
  }
}

// Year 0000 and 9999-12-31T23:59:59 are the outer ends of the four-digit year form. They must be
// read, written unchanged by the compact writer and read back equal. The subject here has no
// regulator_id member at all.
TEST(IdentityJson, ValidityAtTheEndsOfTheCalendarReadsAndWritesBack) {
  // A certificate that never expires, issued at the first instant there is.
  const char* text = R"j({"claim":{"schema":"s","subject":{"name":"n","email":"e","organization":"o"},
    "public_key_b64":"k","issuer":"i","issuer_pubkey_b64":"p","enrollment_method":"m",
    "issued_at":"0000-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z"},"issuer_signature_b64":"sig"})j";
  auto c = parse_identity_certificate(text);
  ASSERT_TRUE(c.ok()) << c.error().message;
  std::string compact;
  write_identity_certificate_json(*c, compact);
  EXPECT_NE(compact.find(R"("issued_at":"0000-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z")"),
            std::string::npos)
      << compact;
  EXPECT_EQ(*parse_identity_certificate(compact), *c);
}

// The reader skips unknown members at every depth and takes an absent regulator_id as empty. It
// converts a +02:00 offset to UTC, so 11:00 becomes 09:00. It also accepts the positional array
// form, with claim and subject as arrays in field order, and that form must give an equal claim.
TEST(IdentityJson, TolerantForms) {
  // Extra members at every level, a missing regulator_id, an offset, and the array form.
  const char* text =
      R"j({"new":1,"claim":{"schema":"s","x":[1],"subject":{"name":"n","email":"e","organization":"o","y":{}},
    "public_key_b64":"k","issuer":"i","issuer_pubkey_b64":"p","enrollment_method":"m",
    "issued_at":"2025-03-01T11:00:00+02:00","expires_at":"2025-03-02T09:00:00Z"},"issuer_signature_b64":"sig"})j";
  auto c = parse_identity_certificate(text);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_FALSE(c->claim.subject.regulator_id.has_value());
  EXPECT_EQ(format_utc(c->claim.issued_at), "2025-03-01T09:00:00Z");

  const char* arr =
      R"j([["s",["n","e","o",null],"k","i","p","m","2025-03-01T09:00:00Z","2025-03-02T09:00:00Z"],"sig"])j";
  auto a = parse_identity_certificate(arr);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->claim, c->claim);
  EXPECT_EQ(a->issuer_signature_b64, "sig");
}

// Each bad input must fail with exactly this wording, up to the position suffix. For the repeated
// "claim" key, the error is the first empty claim's missing schema, not the duplicate. For arrays,
// a short claim is reported by the length it actually had, and a five-element subject is reported
// as trailing characters rather than as a length error.
TEST(IdentityJson, ReadErrors) {
  std::string good = identity_certificate_to_json_pretty(sample());
  struct Case {
    std::string in;
    const char* msg;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {good + good, "trailing characters"},
      {R"j({"claim":{"subject":{"name":"n","email":"e","organization":"o"},"public_key_b64":"k","issuer_pubkey_b64":"p","enrollment_method":"m","issued_at":"2025-03-01T09:00:00Z","expires_at":"2025-03-01T09:00:00Z"},"issuer_signature_b64":"s"})j",
       "missing field `schema`"},
      {R"j({"claim":{"schema":"s","subject":{"name":"n","email":"e","organization":"o"},"public_key_b64":"k","issuer":"i","issuer_pubkey_b64":"p","enrollment_method":"m","issued_at":"2025-03-01T09:00:00Z"},"issuer_signature_b64":"s"})j",
       "missing field `expires_at`"},
      {R"j({"claim":{},"claim":{}})j", "missing field `schema`"},
      {R"j(["x"])j", "invalid type: string \"x\", expected struct IdentityClaim"},
      {R"j([])j", "invalid length 0, expected struct IdentityCertificate with 2 elements"},
      {R"j([["s",["n","e"]]])j", "invalid length 2, expected struct Subject with 4 elements"},
      {R"j([["s",["n","e","o",null]]])j", "invalid length 2, expected struct IdentityClaim with 8 elements"},
      {R"j([["s",["n","e","o",null,5],"k","i","p","m","2025-03-01T09:00:00Z","2025-03-02T09:00:00Z"],"sig"])j",
       "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct IdentityCertificate"},
      {R"j({"claim":1,"issuer_signature_b64":"s"})j", "invalid type: integer `1`, expected struct IdentityClaim"},
  };
  for (const auto& c : cases) {
    auto r = parse_identity_certificate(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    const std::string& m = r.error().message;
    // rfind gives npos when there is no suffix, and substr(0, npos) keeps the whole message, so a
    // message without a position is still compared in full.
    EXPECT_EQ(m.substr(0, m.rfind(" at line ")), c.msg) << c.in;
  }
}

// A key given twice in the outer object is rejected by name, before the absent claim is ever
// reported.
TEST(IdentityJson, DuplicateKeyNamed) {
  auto r = parse_identity_certificate(R"j({"issuer_signature_b64":"a","issuer_signature_b64":"b"})j");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.substr(0, r.error().message.rfind(" at line ")),
            "duplicate field `issuer_signature_b64`");
}

}  // namespace
}  // namespace corvane
