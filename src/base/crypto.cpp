/*
 * Wraps libcrypto for SHA-256 hashing, Ed25519 key derivation, signing and verifying, and adds
 * base64 and hex codings plus random bytes from getentropy. The SHA-256 method is fetched once per
 * process and shared by sha256() and every Sha256Hasher. A Sha256Hasher is used in the order reset
 * (done by its constructor), then any number of update calls, then finish, and must be reset again
 * before reuse. Failures inside libcrypto throw std::runtime_error. The decoders report bad input
 * as an Error, and ed25519_verify reports any failure as false.
 */
#include "base/crypto.h"

#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace corvane {

namespace {
// Throws rather than terminating, so a caller may catch the failure and carry on.
[[noreturn]] void crypto_abort(const char* what) {
  // Only allocation failure inside libcrypto gets here.
  throw std::runtime_error(std::string("libcrypto failure: ") + what);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Builds an EVP_PKEY from the 32-byte seed alone. SigningKey stores only the seed and rebuilds
// this object for each use.
PkeyPtr private_pkey(const std::array<uint8_t, 32>& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_abort("ed25519 key");
  return key;
}

// A function-local static is initialised once even under concurrent first calls. If the fetch
// fails, md stays null and every later call throws.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) crypto_abort("sha256");
  return md;
}
}  // namespace

Hash32 sha256(std::span<const uint8_t> data) {
  Hash32 out;
  unsigned int len = 0;
  // len is not checked, because out holds exactly the 32 bytes of a SHA-256 digest.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) crypto_abort("sha256");
  return out;
}

// The constructor calls reset, so update can follow construction directly.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) crypto_abort("digest context");
  reset();
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::reset() {
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) crypto_abort("sha256 init");
}
void Sha256Hasher::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) crypto_abort("sha256 update");
}
Hash32 Sha256Hasher::finish() {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) crypto_abort("sha256 final");
  return out;
}

void secure_wipe(void* data, size_t len) { OPENSSL_cleanse(data, len); }

// len starts at 32, the capacity of public_, so libcrypto cannot write past the array. A length
// other than 32 counts as a failure.
SigningKey SigningKey::from_seed(const std::array<uint8_t, 32>& seed) {
  SigningKey key;
  key.seed_ = seed;
  PkeyPtr pkey = private_pkey(seed);
  size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32)
    crypto_abort("ed25519 public key");
  return key;
}

SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) {
  // The self-check matters: without it, wipe would clear the seed that is about to be copied.
  if (this != &other) {
    wipe();
    seed_ = other.seed_;
    public_ = other.public_;
  }
  return *this;
}
// Copying the std::array members duplicates the bytes. Only the source's seed is wiped, so the
// moved-from key keeps a public key that no longer matches its seed.
SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_), public_(other.public_) { other.wipe(); }
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    wipe();
    seed_ = other.seed_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}
SigningKey::~SigningKey() { wipe(); }
void SigningKey::wipe() { secure_wipe(seed_.data(), seed_.size()); }

// Ed25519 takes no separate digest, so the init gets null digest arguments and the message is
// signed in one EVP_DigestSign call.
std::array<uint8_t, 64> SigningKey::sign(std::span<const uint8_t> msg) const {
  PkeyPtr pkey = private_pkey(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_abort("sign context");
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64)
    crypto_abort("ed25519 sign");
  return sig;
}

// Every failure, allocation included, yields false rather than an exception.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg.data(), msg.size()) == 1;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  // Four characters per three bytes, rounded up; for 5 bytes, (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes forms 24 bits, which are cut into four 6-bit alphabet indices.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For
  // example, 0x4D gives indices 19 and 16, so the output is "TQ==".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // The empty string passes this check and decodes to no bytes.
  if (text.size() % 4 != 0) return Error("Invalid input length");
  size_t pad = 0;
  // Padding is counted only from the end of the text, so '=' can be legal only in the last
  // quartet.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // An '=' anywhere else reaches b64_value, which returns -1, and the result is "Invalid
      // padding"; "AA=A" fails this way at k=2.
      if (c == '=' && last && k >= 4 - pad) {
        v[k] = 0;
        continue;
      }
      v[k] = b64_value(c);
      if (v[k] < 0) {
        if (c == '=') return Error("Invalid padding");
        return Error(fmt::format("Invalid symbol {}, offset {}.", int(c), i + k));
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (last && pad == 2) {
      // With two pads only the first byte is kept, and the discarded low bits must be zero. "TQ=="
      // passes, while "TR==" leaves 0x1000 set and fails at offset 1.
      if (n & 0xFFFF) return Error(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 1]), i + 1));
      break;
    }
    out.push_back(uint8_t(n >> 8));
    if (last && pad == 1) {
      // With one pad, two bytes are kept and the last 8 bits of n must be zero.
      if (n & 0xFF) return Error(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 2]), i + 2));
      break;
    }
    out.push_back(uint8_t(n));
  }
  return out;
}

// Grows out once, then writes both digits of each byte in place after the existing content.
void hex_append(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + data.size() * 2);
  for (uint8_t b : data) {
    out[at++] = kHex[b >> 4];
    out[at++] = kHex[b & 15];
  }
}

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out;
  hex_append(out, data);
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the high digit's position is reported.
      size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      // The whole character, never one byte of it, so the text stays UTF-8.
      std::string shown;
      size_t next = at;
      append_code_point(shown, next_code_point(text, next));
      return Error(fmt::format("Invalid character '{}' at position {}", shown, at));
    }
    // For example, "A7" gives hi 10 and lo 7, which make the byte 0xA7.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  // A request of 600 bytes is filled in calls of 256, 256 and 88 bytes.
  while (done < out.size()) {
    size_t n = std::min<size_t>(256, out.size() - done);  // getentropy's limit per call
    // On failure the bytes already written stay in out, and errno is reported.
    if (getentropy(out.data() + done, n) != 0) return os_error(errno).context("getentropy");
    done += n;
  }
  return ok_status();
}

}  // namespace corvane
