// The signed statement of a receipt: Manifest, SignedRoot, signing.
#pragma once

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/error.h"

#include <cstdint>
#include <string>

namespace corvane {

class ObjectWriter;
class JsonNode;
class JsonValue;

struct Manifest {
  std::string schema;
  std::string practitioner_pubkey_b64;
  std::string date;
  uint64_t event_count = 0;
  std::string merkle_root_hex;
  UtcTime anchored_at;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct SignedRoot {
  Manifest manifest;
  std::string signature_b64;
  friend bool operator==(const SignedRoot&, const SignedRoot&) = default;
};

// schema "receipts.v1", the key's public half, the date, count and root;
// anchored_at = now. Cannot fail.
Manifest build_manifest(const SigningKey& key, const LocalDate& date, uint64_t event_count, const Hash32& root);
Manifest build_manifest(const SigningKey& key, const LocalDate& date, uint64_t event_count, const Hash32& root,
                        UtcTime now);

// The manifest as a generic JSON value, and its canonical (signed) bytes.
JsonValue manifest_to_value(const Manifest& m);
std::string manifest_canonical_bytes(const Manifest& m);

// Signs the canonical bytes with the key's seed. Cannot fail.
SignedRoot sign_manifest(Manifest manifest, const SigningKey& key);

// Compact writers.
void write_manifest_json(const Manifest& m, std::string& out);
void write_signed_root_json(const SignedRoot& s, std::string& out);
void write_manifest_field(ObjectWriter& w, const Manifest& m);       // member "manifest"
void write_signed_root_field(ObjectWriter& w, const SignedRoot& s);  // member "signed_root"

Result<Manifest> deserialize_manifest(const JsonNode& n);
Result<SignedRoot> deserialize_signed_root(const JsonNode& n);

}  // namespace corvane
