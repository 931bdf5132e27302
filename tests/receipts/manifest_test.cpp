/*
 * Tests building, signing and reading manifests. test_key derives a fixed Ed25519 key from a seed,
 * so every run signs with the same key. openssl_verifies checks signatures through libcrypto's EVP
 * calls instead of the signing wrapper. The tests separate the canonical bytes that are signed,
 * whose keys are sorted by name, from the compact form, whose keys keep field order. They also
 * show that signing is deterministic and pin the reader's errors for both the object and array
 * forms.
 */
#include "receipts/manifest.h"

#include "base/json_read.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace corvane {
namespace {

using namespace std::chrono;

SigningKey test_key() {
  std::array<uint8_t, 32> seed{};
  // Seed bytes run 1, 8, 15 and so on. For i = 31 the value is 218, so no byte wraps past 255.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return SigningKey::from_seed(seed);
}

// A hash with every byte equal to b, so its hex repeats that byte; 0xab gives "abab...".
Hash32 root_of(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Verification straight through libcrypto, independent of our wrapper.
bool openssl_verifies(std::span<const uint8_t> pub, const std::string& msg, std::span<const uint8_t> sig) {
  // Ed25519 takes no separate digest, so the digest type is null and the one-shot EVP_DigestVerify
  // runs over the whole message. A null key or context makes ok false, and both frees run in every
  // case.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The canonical bytes list keys alphabetically with no spaces, while write_manifest_json keeps
// field order. The 120 ms fraction appears as .120 in both. A 44-character key ending in '=' is
// padded base64 of a 32-byte public key.
TEST(Manifest, BuildAndCanonicalForm) {
  SigningKey key = test_key();
  UtcTime t = *parse_rfc3339("2025-03-01T09:00:00.120Z");
  Manifest m = build_manifest(key, LocalDate{2025, 3, 1}, 7, root_of(0xab), t);
  EXPECT_EQ(m.schema, "receipts.v1");
  EXPECT_EQ(m.practitioner_pubkey_b64.size(), 44u);
  EXPECT_EQ(m.practitioner_pubkey_b64.back(), '=');
  EXPECT_EQ(m.merkle_root_hex.substr(0, 4), "abab");

  std::string canon = manifest_canonical_bytes(m);
  EXPECT_EQ(canon,
            "{\"anchored_at\":\"2025-03-01T09:00:00.120Z\",\"date\":\"2025-03-01\",\"event_count\":7,"
            "\"merkle_root_hex\":\"" +
                m.merkle_root_hex + "\",\"practitioner_pubkey_b64\":\"" + m.practitioner_pubkey_b64 +
                "\",\"schema\":\"receipts.v1\"}");
  std::string compact;
  write_manifest_json(m, compact);
  EXPECT_EQ(compact, "{\"schema\":\"receipts.v1\",\"practitioner_pubkey_b64\":\"" + m.practitioner_pubkey_b64 +
                         "\",\"date\":\"2025-03-01\",\"event_count\":7,\"merkle_root_hex\":\"" + m.merkle_root_hex +
                         "\",\"anchored_at\":\"2025-03-01T09:00:00.120Z\"}");
}

// An 88-character signature ending in "==" is padded base64 of 64 bytes. The signature verifies
// over the canonical bytes but not over the compact form, so a verifier must rebuild the canonical
// bytes. Re-signing the same manifest repeats the signature, while one nanosecond added to
// anchored_at changes it.
TEST(Manifest, SignatureVerifiesWithOpenSsl) {
  SigningKey key = test_key();
  UtcTime t = *parse_rfc3339("2025-03-01T09:00:00Z");
  SignedRoot a = sign_manifest(build_manifest(key, LocalDate{2025, 3, 1}, 1, root_of(1), t), key);
  ASSERT_EQ(a.signature_b64.size(), 88u);
  EXPECT_EQ(a.signature_b64.substr(86), "==");
  auto sig = base64_decode(a.signature_b64);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(openssl_verifies(key.public_key(), manifest_canonical_bytes(a.manifest), *sig));
  std::string compact;
  write_manifest_json(a.manifest, compact);
  EXPECT_FALSE(openssl_verifies(key.public_key(), compact, *sig));  // signed bytes are the canonical ones

  SignedRoot again = sign_manifest(a.manifest, key);
  EXPECT_EQ(again.signature_b64, a.signature_b64);
  SignedRoot later = sign_manifest(build_manifest(key, LocalDate{2025, 3, 1}, 1, root_of(1), t + 1ns), key);
  EXPECT_NE(later.signature_b64, a.signature_b64);
}

TEST(Manifest, ReadBackAndErrors) {
  SigningKey key = test_key();
  // build_manifest is called here without its time argument. The round trip still demands that the
  // written form keep that time exactly.
  SignedRoot sr = sign_manifest(build_manifest(key, LocalDate{2025, 3, 1}, 3, root_of(2)), key);
  std::string text;
  write_signed_root_json(sr, text);
  JsonDoc doc;
  ASSERT_TRUE(doc.parse(text).ok());
  auto back = deserialize_signed_root(doc.root());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sr);

  // Every input is valid JSON but must fail in deserialize_manifest. An extra member is skipped,
  // yet the missing anchored_at is still reported. Negative and fractional counts are rejected as
  // not u64. Five elements is too short, and seven gives trailing characters.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {R"j({"schema":"s","practitioner_pubkey_b64":"p","date":"d","event_count":1,"merkle_root_hex":"r","extra":[]})j",
       "missing field `anchored_at`"},
      {R"j({"schema":"s","practitioner_pubkey_b64":"p","date":"d","event_count":-1,"merkle_root_hex":"r","anchored_at":"2025-03-01T09:00:00Z"})j",
       "invalid value: integer `-1`, expected u64"},
      {R"j({"schema":"s","practitioner_pubkey_b64":"p","date":"d","event_count":1.5,"merkle_root_hex":"r","anchored_at":"2025-03-01T09:00:00Z"})j",
       "invalid type: floating point `1.5`, expected u64"},
      {R"j(["s","p","d",1,"r"])j", "invalid length 5, expected struct Manifest with 6 elements"},
      {R"j(["s","p","d",1,"r","2025-03-01T09:00:00Z",0])j", "trailing characters"},
      {"null", "invalid type: null, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(doc.parse(c.in).ok()) << c.in;
    auto r = deserialize_manifest(doc.root());
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message.substr(0, r.error().message.rfind(" at line ")), c.msg) << c.in;
  }
  // The largest u64, 2^64 - 1, must come through as event_count without loss in the array form.
  ASSERT_TRUE(doc.parse(R"j([["s","p","d",18446744073709551615,"r","2025-03-01T09:00:00Z"],"sig"])j").ok());
  auto arr = deserialize_signed_root(doc.root());
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->manifest.event_count, 18446744073709551615ull);
  // A signed root array holding only its manifest fails on length. find is used because only that
  // phrase is checked.
  ASSERT_TRUE(doc.parse(R"j([["s","p","d",1,"r","2025-03-01T09:00:00Z"]])j").ok());
  auto short_arr = deserialize_signed_root(doc.root());
  ASSERT_FALSE(short_arr.ok());
  EXPECT_NE(short_arr.error().message.find("invalid length 1, expected struct SignedRoot with 2 elements"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
