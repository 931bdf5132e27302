/*
 * Builds a day's Manifest, signs its canonical JSON, and reads and writes Manifest and SignedRoot
 * through the JsonRecord specializations below. The signature covers write_canonical_json of the
 * manifest's generic value, and that writer sorts keys, so the signed bytes depend on member names
 * and values but not on the order of the field list.
 */
#include "receipts/manifest.h"

#include "base/json_record.h"

namespace corvane {

template <>
struct JsonRecord<Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  // Each Field gives the JSON member name of one struct member, and these names are part of the
  // signed canonical bytes.
  static constexpr std::tuple fields{Field<&Manifest::schema>{"schema"},
                                     Field<&Manifest::practitioner_pubkey_b64>{"practitioner_pubkey_b64"},
                                     Field<&Manifest::date>{"date"},
                                     Field<&Manifest::event_count>{"event_count"},
                                     Field<&Manifest::merkle_root_hex>{"merkle_root_hex"},
                                     Field<&Manifest::anchored_at>{"anchored_at"}};
};

template <>
struct JsonRecord<SignedRoot> {
  static constexpr std::string_view expecting = "struct SignedRoot";
  // Kept as a named member as well as a tuple entry, so write_manifest_field can write a bare
  // manifest under the same "manifest" key that SignedRoot uses.
  static constexpr Field<&SignedRoot::manifest> manifest{"manifest"};
  static constexpr std::tuple fields{manifest, Field<&SignedRoot::signature_b64>{"signature_b64"}};
};

Manifest build_manifest(const SigningKey& key, const LocalDate& date, uint64_t event_count, const Hash32& root,
                        UtcTime now) {
  Manifest m;
  m.schema = "receipts.v1";
  m.practitioner_pubkey_b64 = base64_encode(key.public_key());
  m.date = format_date(date);
  m.event_count = event_count;
  m.merkle_root_hex = hex_encode(root);
  m.anchored_at = now;
  return m;
}

Manifest build_manifest(const SigningKey& key, const LocalDate& date, uint64_t event_count, const Hash32& root) {
  return build_manifest(key, date, event_count, root, utc_now());
}

JsonValue manifest_to_value(const Manifest& m) { return record_to_value(m); }

std::string manifest_canonical_bytes(const Manifest& m) {
  std::string out;
  write_canonical_json(manifest_to_value(m), out);
  return out;
}

SignedRoot sign_manifest(Manifest manifest, const SigningKey& key) {
  // The bytes are taken before manifest is moved into sr below, so the signature is over the
  // values the caller passed in.
  std::string bytes = manifest_canonical_bytes(manifest);
  auto sig = key.sign(bytes);
  SignedRoot sr;
  sr.manifest = std::move(manifest);
  sr.signature_b64 = base64_encode(sig);
  return sr;
}

void write_manifest_json(const Manifest& m, std::string& out) { write_record_json(m, out); }
void write_signed_root_json(const SignedRoot& s, std::string& out) { write_record_json(s, out); }

void write_manifest_field(ObjectWriter& w, const Manifest& m) { JsonRecord<SignedRoot>::manifest.write(w, m); }
void write_signed_root_field(ObjectWriter& w, const SignedRoot& s) {
  // The key is written first, then the whole SignedRoot object goes straight into the same buffer
  // as the member's value.
  w.key("signed_root");
  write_signed_root_json(s, w.out());
}

Result<Manifest> deserialize_manifest(const JsonNode& n) { return read_record<Manifest>(n); }
Result<SignedRoot> deserialize_signed_root(const JsonNode& n) { return read_record<SignedRoot>(n); }

}  // namespace corvane
