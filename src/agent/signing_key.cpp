#include "agent/signing_key.h"

#include "agent/data_paths.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

namespace corvane {

namespace {

// The key file holds 44 characters; a little white space around them is fine.
constexpr size_t kMaxKeyFileBytes = 4096;

// Wipes a secret text or buffer when it goes out of scope, on every path.
template <class Buf>
struct WipeOnExit {
  Buf& buf;
  ~WipeOnExit() { secure_wipe(buf.data(), buf.size()); }
};

Result<SigningKey> load_key(const std::filesystem::path& path) {
  auto text = read_utf8_file(path, kMaxKeyFileBytes);
  if (!text) return std::move(text).error().context("read signing.key");
  WipeOnExit<std::string> wipe_text{*text};
  auto bytes = base64_decode(trim_unicode_whitespace(*text));
  if (!bytes) return std::move(bytes).error().context("decode signing.key");
  WipeOnExit<Bytes> wipe_bytes{*bytes};
  if (bytes->size() != 32) return Error("signing.key is not a 32-byte seed");
  std::array<uint8_t, 32> seed;
  WipeOnExit<std::array<uint8_t, 32>> wipe_seed{seed};
  std::memcpy(seed.data(), bytes->data(), seed.size());
  return SigningKey::from_seed(seed);
}

Result<SigningKey> create_key(const std::filesystem::path& path) {
  std::array<uint8_t, 32> seed;
  WipeOnExit<std::array<uint8_t, 32>> wipe_seed{seed};
  if (auto st = random_bytes(seed); !st) return std::move(st).error();
  std::string text = base64_encode(seed);
  WipeOnExit<std::string> wipe_text{text};
  // Through a temporary sibling, so an interrupted first start leaves no
  // torn key behind that would fail every later start.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Status st = install_file(path, tmp, 0600, /*keep_existing=*/true,
                           [&text](int fd) { return write_all(fd, text); });
  if (!st) return std::move(st).error();
  return SigningKey::from_seed(seed);
}

}  // namespace

Result<SigningKey> load_or_create_signing_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return load_key(path);
  return create_key(path);
}

std::string public_key_b64(const SigningKey& key) { return base64_encode(key.public_key()); }

}  // namespace corvane
