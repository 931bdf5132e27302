/*
 * Draws 16 random bytes, fixes the version and variant bits, and formats the bytes as hex groups
 * of 4, 2, 2, 2 and 6 bytes.
 */
#include "identity/uuid.h"

#include "base/crypto.h"

#include <array>
#include <span>

namespace corvane {

Result<std::string> random_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (auto st = random_bytes(b); !st) return std::move(st).error();
  // Byte 6's high nibble becomes 4; byte 8's top two bits become 10.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::span<const uint8_t> s(b);
  return hex_encode(s.subspan(0, 4)) + "-" + hex_encode(s.subspan(4, 2)) + "-" + hex_encode(s.subspan(6, 2)) + "-" +
         hex_encode(s.subspan(8, 2)) + "-" + hex_encode(s.subspan(10, 6));
}

}  // namespace corvane
