#include "agent/signing_key.h"

#include "agent/data_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<SigningKey> load_key(const std::filesystem::path& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("signing.key is owned by uid {}, not by this agent's uid {}", st.st_uid, ::geteuid()));
  }
  auto text = read_utf8_file(path, kMaxKeyFileBytes, O_NOFOLLOW);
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
  Status st = install_file(path, tmp, 0600, /*keep_existing=*/true, [&text](int fd) { return write_all(fd, text); });
  if (!st) return std::move(st).error();
  return SigningKey::from_seed(seed);
}

}  // namespace

Result<SigningKey> load_or_create_signing_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return load_key(path, st);  // a link, dangling or not, is refused there
  return create_key(path);
}

std::string public_key_b64(const SigningKey& key) { return base64_encode(key.public_key()); }

}  // namespace corvane
