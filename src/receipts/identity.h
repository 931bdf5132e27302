// Identity certificate records and their JSON forms (compact inside
// receipts, pretty for "identity.json").
#pragma once

#include "base/datetime.h"
#include "base/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class ObjectWriter;
class JsonNode;

struct Subject {
  std::string name;
  std::string email;
  std::string organization;
  std::optional<std::string> regulator_id;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct IdentityClaim {
  std::string schema;
  Subject subject;
  std::string public_key_b64;
  std::string issuer;
  std::string issuer_pubkey_b64;
  std::string enrollment_method;
  UtcTime issued_at;
  UtcTime expires_at;
  friend bool operator==(const IdentityClaim&, const IdentityClaim&) = default;
};

struct IdentityCertificate {
  IdentityClaim claim;
  std::string issuer_signature_b64;
  friend bool operator==(const IdentityCertificate&, const IdentityCertificate&) = default;
};

// The most of "identity.json" that is read: a certificate is a few hundred
// bytes, far below this.
inline constexpr size_t kMaxIdentityFileBytes = size_t{1} << 20;

// Reads a certificate from a whole JSON text; white space may surround it.
Result<IdentityCertificate> parse_identity_certificate(std::string_view text);
// The pretty text of "identity.json" (no final line feed). Cannot fail.
std::string identity_certificate_to_json_pretty(const IdentityCertificate& cert);
// Appends the compact certificate object.
void write_identity_certificate_json(const IdentityCertificate& cert, std::string& out);

// Readers of a value inside a parsed document. The byte form of a reply body
// is parsed with UTF-8 checking (parse_json always checks).
Result<IdentityCertificate> deserialize_identity_certificate(const JsonNode& n);
Result<IdentityClaim> deserialize_identity_claim(const JsonNode& n);
Result<Subject> deserialize_subject(const JsonNode& n);

}  // namespace corvane
