/*
 * Maps the three identity certificate structs to JSON by specializing JsonRecord with each
 * struct's name and field list, so the generic read_record and write_record_json helpers can
 * decode and encode them. Text goes through decode_json_text, which hands the parsed root to
 * deserialize_identity_certificate. The nested claim and subject are read through their own
 * specializations below.
 */
#include "receipts/identity.h"

#include "base/json_record.h"

namespace corvane {

template <>
struct JsonRecord<Subject> {
  static constexpr std::string_view expecting = "struct Subject";
  // regulator_id is the only field here marked FieldSpec::optional; every other field is declared
  // with just its key.
  static constexpr std::tuple fields{Field<&Subject::name>{"name"}, Field<&Subject::email>{"email"},
                                     Field<&Subject::organization>{"organization"},
                                     Field<&Subject::regulator_id>{"regulator_id", FieldSpec::optional}};
};

template <>
struct JsonRecord<IdentityClaim> {
  static constexpr std::string_view expecting = "struct IdentityClaim";
  static constexpr std::tuple fields{Field<&IdentityClaim::schema>{"schema"},
                                     Field<&IdentityClaim::subject>{"subject"},
                                     Field<&IdentityClaim::public_key_b64>{"public_key_b64"},
                                     Field<&IdentityClaim::issuer>{"issuer"},
                                     Field<&IdentityClaim::issuer_pubkey_b64>{"issuer_pubkey_b64"},
                                     Field<&IdentityClaim::enrollment_method>{"enrollment_method"},
                                     Field<&IdentityClaim::issued_at>{"issued_at"},
                                     Field<&IdentityClaim::expires_at>{"expires_at"}};
};

template <>
struct JsonRecord<IdentityCertificate> {
  static constexpr std::string_view expecting = "struct IdentityCertificate";
  static constexpr std::tuple fields{Field<&IdentityCertificate::claim>{"claim"},
                                     Field<&IdentityCertificate::issuer_signature_b64>{"issuer_signature_b64"}};
};

// These wrappers exist because the JsonRecord specializations live only in this file, so other
// code can decode a nested value only through them.
Result<Subject> deserialize_subject(const JsonNode& n) { return read_record<Subject>(n); }
Result<IdentityClaim> deserialize_identity_claim(const JsonNode& n) { return read_record<IdentityClaim>(n); }
Result<IdentityCertificate> deserialize_identity_certificate(const JsonNode& n) {
  return read_record<IdentityCertificate>(n);
}

Result<IdentityCertificate> parse_identity_certificate(std::string_view text) {
  return decode_json_text<IdentityCertificate>(text, deserialize_identity_certificate);
}

// The pretty writer starts from an empty string, while the compact writer below appends to
// whatever the caller's buffer already holds.
std::string identity_certificate_to_json_pretty(const IdentityCertificate& cert) {
  std::string out;
  write_record_json_pretty(cert, out);
  return out;
}

void write_identity_certificate_json(const IdentityCertificate& cert, std::string& out) {
  write_record_json(cert, out);
}

}  // namespace corvane
