// Receipt files checked as a verifier would: the embedded JSON, every
// event's leaf hash and path to the signed root, and the signature.
#pragma once

#include "agent/temp_home.h"
#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "receipts/identity.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// A certificate for this public key, valid from a day ago to a day ahead.
inline IdentityCertificate live_certificate(const std::string& public_key) {
  using namespace std::chrono_literals;
  IdentityCertificate cert;
  cert.claim.schema = "identity.v1";
  cert.claim.subject = Subject{"Ada Byron", "ada@example.org", "Byron & Co", std::nullopt};
  cert.claim.public_key_b64 = public_key;
  cert.claim.issuer = "test issuer";
  // The issuer key is set to the subject's own key, so one key appears in both roles of the
  // certificate.
  cert.claim.issuer_pubkey_b64 = cert.claim.public_key_b64;
  cert.claim.enrollment_method = "test";
  // Both bounds are read from utc_now when the function runs, so the certificate is live for any
  // test that finishes within a day of building it.
  cert.claim.issued_at = utc_now() - 24h;
  cert.claim.expires_at = utc_now() + 24h;
  cert.issuer_signature_b64 = base64_encode(std::string(64, 's'));
  return cert;
}

// Checks every proof of a receipt file: leaf hashes, paths to the signed
// root and the manifest's signature.
inline void verify_receipt_file(const std::filesystem::path& pdf, size_t expected_events,
                                const std::string& public_key) {
  const std::string bytes = slurp(pdf);
  // rfind with position 0 can only match at the start, so this checks that the file begins with
  // the PDF header.
  ASSERT_EQ(bytes.rfind("%PDF", 0), 0u);
  const std::string start = "\n%%RECEIPT-JSON-V1\n", end = "\n%%RECEIPT-END\n";
  // rfind takes the last start marker, so the same text appearing earlier in the PDF body is not
  // mistaken for the JSON's start.
  size_t a = bytes.rfind(start);
  ASSERT_NE(a, std::string::npos);
  ASSERT_TRUE(bytes.ends_with(end));
  // The JSON lies between the two markers. With a 1000-byte file, the 19-byte start marker at 900
  // and the 15-byte end marker, the text runs from 919 for 1000 - 15 - 900 - 19 = 66 bytes.
  auto receipt = parse_json_value(bytes.substr(a + start.size(), bytes.size() - end.size() - a - start.size()));
  ASSERT_TRUE(receipt.ok()) << receipt.error().display_chain();
  auto signed_root = decode_json_text<SignedRoot>(to_compact_json(*receipt->find("signed_root")),
                                                  [](JsonNode n) { return deserialize_signed_root(n); });
  ASSERT_TRUE(signed_root.ok());
  const Manifest& m = signed_root->manifest;
  auto pubkey = base64_decode(m.practitioner_pubkey_b64);
  auto signature = base64_decode(signed_root->signature_b64);
  ASSERT_TRUE(pubkey.ok() && signature.ok());
  // The signature is checked with the key the manifest itself names; the next line ties that key
  // to the expected one, since any key would sign a consistent file.
  EXPECT_TRUE(ed25519_verify(*pubkey, as_bytes(manifest_canonical_bytes(m)), *signature));
  EXPECT_EQ(m.practitioner_pubkey_b64, public_key);

  const auto& proofs = receipt->find("events")->items();
  EXPECT_EQ(proofs.size(), expected_events);
  for (const auto& p : proofs) {
    auto event_bytes = base64_decode(p.find("canonical_bytes_b64")->as_string());
    ASSERT_TRUE(event_bytes.ok());
    const Hash32 digest = sha256(*event_bytes);
    EXPECT_EQ(p.find("leaf_hash_hex")->as_string(), hex_encode(digest));
    std::vector<ProofStep> path;
    for (const auto& step : p.find("path")->items()) {
      // Each path step is a two-item array: the sibling hash in hex, which must decode to 32
      // bytes, and whether that sibling lies on the right.
      auto sibling = hex_decode(step.items()[0].as_string());
      ASSERT_TRUE(sibling.ok() && sibling->size() == 32);
      ProofStep s;
      std::copy(sibling->begin(), sibling->end(), s.sibling.begin());
      s.sibling_on_right = step.items()[1].as_bool();
      path.push_back(s);
    }
    // Folding the path up from the leaf digest must give the manifest's Merkle root, which the
    // signature covers.
    EXPECT_EQ(hex_encode(merkle_root_from_proof(digest, path)), m.merkle_root_hex);
    // The readable event must serialise to exactly the hashed bytes, so the shown event cannot
    // differ from the proven one.
    EXPECT_EQ(to_compact_json(*p.find("event")), std::string(event_bytes->begin(), event_bytes->end()));
  }
}

}  // namespace corvane::testing
