#include "receipts/identity.h"

#include "base/json_decode.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace corvane {

using Req = FieldSpec::Presence;

Result<Subject> deserialize_subject(const JsonNode& n) {
  Subject s;
  auto a = into(s.name, read_string);
  auto b = into(s.email, read_string);
  auto c = into(s.organization, read_string);
  auto d = into(s.regulator_id, read_opt_string);
  FieldSpec f[] = {{"name", Req::required, a},
                   {"email", Req::required, b},
                   {"organization", Req::required, c},
                   {"regulator_id", Req::optional, d}};
  if (auto st = decode_record(n, "struct Subject", f, DecodeMode::text); !st) return std::move(st).error();
  return s;
}

Result<IdentityClaim> deserialize_identity_claim(const JsonNode& n) {
  IdentityClaim c;
  auto f0 = into(c.schema, read_string);
  auto f1 = into(c.subject, deserialize_subject);
  auto f2 = into(c.public_key_b64, read_string);
  auto f3 = into(c.issuer, read_string);
  auto f4 = into(c.issuer_pubkey_b64, read_string);
  auto f5 = into(c.enrollment_method, read_string);
  auto f6 = into(c.issued_at, read_datetime);
  auto f7 = into(c.expires_at, read_datetime);
  FieldSpec f[] = {{"schema", Req::required, f0},
                   {"subject", Req::required, f1},
                   {"public_key_b64", Req::required, f2},
                   {"issuer", Req::required, f3},
                   {"issuer_pubkey_b64", Req::required, f4},
                   {"enrollment_method", Req::required, f5},
                   {"issued_at", Req::required, f6},
                   {"expires_at", Req::required, f7}};
  if (auto st = decode_record(n, "struct IdentityClaim", f, DecodeMode::text); !st) return std::move(st).error();
  return c;
}

Result<IdentityCertificate> deserialize_identity_certificate(const JsonNode& n) {
  IdentityCertificate cert;
  auto a = into(cert.claim, deserialize_identity_claim);
  auto b = into(cert.issuer_signature_b64, read_string);
  FieldSpec f[] = {{"claim", Req::required, a}, {"issuer_signature_b64", Req::required, b}};
  if (auto st = decode_record(n, "struct IdentityCertificate", f, DecodeMode::text); !st) return std::move(st).error();
  return cert;
}

Result<IdentityCertificate> parse_identity_certificate(std::string_view text) {
  return decode_json_text<IdentityCertificate>(text, deserialize_identity_certificate);
}

namespace {
// One member layout for both forms; make(level) opens an object writer.
template <class Make>
void write_certificate(const IdentityCertificate& cert, Make make) {
  const IdentityClaim& c = cert.claim;
  auto top = make(0);
  top.key("claim");
  auto cw = make(1);
  cw.field_str("schema", c.schema);
  cw.key("subject");
  auto sw = make(2);
  sw.field_str("name", c.subject.name);
  sw.field_str("email", c.subject.email);
  sw.field_str("organization", c.subject.organization);
  sw.field_opt_str("regulator_id", c.subject.regulator_id);
  sw.finish();
  cw.field_str("public_key_b64", c.public_key_b64);
  cw.field_str("issuer", c.issuer);
  cw.field_str("issuer_pubkey_b64", c.issuer_pubkey_b64);
  cw.field_str("enrollment_method", c.enrollment_method);
  cw.field_time("issued_at", c.issued_at);
  cw.field_time("expires_at", c.expires_at);
  cw.finish();
  top.field_str("issuer_signature_b64", cert.issuer_signature_b64);
  top.finish();
}
}  // namespace

std::string identity_certificate_to_json_pretty(const IdentityCertificate& cert) {
  std::string out;
  write_certificate(cert, [&out](int level) { return PrettyObjectWriter(out, level); });
  return out;
}

void write_identity_certificate_json(const IdentityCertificate& cert, std::string& out) {
  write_certificate(cert, [&out](int) { return ObjectWriter(out); });
}

}  // namespace corvane
