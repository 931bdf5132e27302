#include "receipts/manifest.h"

#include "base/json_decode.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"

namespace corvane {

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

JsonValue manifest_to_value(const Manifest& m) {
  return JsonValue::object({
      {"schema", JsonValue::string(m.schema)},
      {"practitioner_pubkey_b64", JsonValue::string(m.practitioner_pubkey_b64)},
      {"date", JsonValue::string(m.date)},
      {"event_count", JsonValue::unsigned_int(m.event_count)},
      {"merkle_root_hex", JsonValue::string(m.merkle_root_hex)},
      {"anchored_at", JsonValue::string(format_utc(m.anchored_at))},
  });
}

std::string manifest_canonical_bytes(const Manifest& m) {
  std::string out;
  write_canonical_json(manifest_to_value(m), out);
  return out;
}

SignedRoot sign_manifest(Manifest manifest, const SigningKey& key) {
  std::string bytes = manifest_canonical_bytes(manifest);
  auto sig = key.sign(bytes);
  SignedRoot sr;
  sr.manifest = std::move(manifest);
  sr.signature_b64 = base64_encode(sig);
  return sr;
}

void write_manifest_json(const Manifest& m, std::string& out) {
  ObjectWriter w(out);
  w.field_str("schema", m.schema);
  w.field_str("practitioner_pubkey_b64", m.practitioner_pubkey_b64);
  w.field_str("date", m.date);
  w.field_u64("event_count", m.event_count);
  w.field_str("merkle_root_hex", m.merkle_root_hex);
  w.field_time("anchored_at", m.anchored_at);
  w.finish();
}

void write_signed_root_json(const SignedRoot& s, std::string& out) {
  ObjectWriter w(out);
  write_manifest_field(w, s.manifest);
  w.field_str("signature_b64", s.signature_b64);
  w.finish();
}

void write_manifest_field(ObjectWriter& w, const Manifest& m) {
  w.key("manifest");
  write_manifest_json(m, w.out());
}

void write_signed_root_field(ObjectWriter& w, const SignedRoot& s) {
  w.key("signed_root");
  write_signed_root_json(s, w.out());
}

using Req = FieldSpec::Presence;

Result<Manifest> deserialize_manifest(const JsonNode& n) {
  Manifest m;
  auto a = into(m.schema, read_string);
  auto b = into(m.practitioner_pubkey_b64, read_string);
  auto c = into(m.date, read_string);
  auto d = into(m.event_count, read_u64);
  auto e = into(m.merkle_root_hex, read_string);
  auto f = into(m.anchored_at, read_datetime);
  FieldSpec fields[] = {{"schema", Req::required, a},
                        {"practitioner_pubkey_b64", Req::required, b},
                        {"date", Req::required, c},
                        {"event_count", Req::required, d},
                        {"merkle_root_hex", Req::required, e},
                        {"anchored_at", Req::required, f}};
  if (auto st = decode_record(n, "struct Manifest", fields, DecodeMode::text); !st) return std::move(st).error();
  return m;
}

Result<SignedRoot> deserialize_signed_root(const JsonNode& n) {
  SignedRoot s;
  auto a = into(s.manifest, deserialize_manifest);
  auto b = into(s.signature_b64, read_string);
  FieldSpec fields[] = {{"manifest", Req::required, a}, {"signature_b64", Req::required, b}};
  if (auto st = decode_record(n, "struct SignedRoot", fields, DecodeMode::text); !st) return std::move(st).error();
  return s;
}

}  // namespace corvane
