// Hashing, signatures and byte codings, all on OpenSSL's libcrypto.
//
// Every function is thread-safe and keeps no state between calls, except
// Sha256Hasher, which owns one reusable digest context (not shared).
#pragma once

#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SHA-256 of one buffer.
Hash32 sha256(std::span<const uint8_t> data);
inline Hash32 sha256(std::string_view data) { return sha256(as_bytes(data)); }

// A reusable SHA-256 context for hot loops: no allocation per hash.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void reset();
  void update(std::span<const uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  Hash32 finish();  // leaves the context ready for reset()

  // One-shot over the concatenation of parts.
  Hash32 digest(std::span<const uint8_t> data) {
    reset();
    update(data);
    return finish();
  }

 private:
  void* ctx_;
};

// Overwrites memory so a secret does not outlive its use.
void secure_wipe(void* data, size_t len);

// An Ed25519 signing key: the 32-byte RFC 8032 seed and its public key.
// The seed is wiped when the key is destroyed or moved from.
class SigningKey {
 public:
  static SigningKey from_seed(const std::array<uint8_t, 32>& seed);

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const std::array<uint8_t, 32>& public_key() const { return public_; }

  // Pure Ed25519 signature (R || S) over msg.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> msg) const;
  std::array<uint8_t, 64> sign(std::string_view msg) const { return sign(as_bytes(msg)); }

  void wipe();

 private:
  SigningKey() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

// Checks an Ed25519 signature made by public_key over msg.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> signature);

// Standard alphabet, "=" padded (RFC 4648).
std::string base64_encode(std::span<const uint8_t> data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
// Strict decoding: standard alphabet only, canonical padding present,
// trailing bits zero. Errors name the fault ("Invalid padding", ...).
Result<Bytes> base64_decode(std::string_view text);

// Lowercase hex, high nibble first.
std::string hex_encode(std::span<const uint8_t> data);
void hex_append(std::string& out, std::span<const uint8_t> data);
// Accepts 0-9, a-f, A-F; fails on odd length or another character.
Result<Bytes> hex_decode(std::string_view text);

// Fills out from the system's random source (getentropy).
Status random_bytes(std::span<uint8_t> out);

}  // namespace corvane
