#include "platform/x11/utf16_count.h"

namespace corvane::x11 {

void Utf16Counter::feed(std::string_view bytes) {
  for (char c : bytes) take(static_cast<unsigned char>(c));
}

void Utf16Counter::take(unsigned char b) {
  if (needed_ > 0) {
    if (b >= lower_ && b <= upper_) {
      lower_ = 0x80;
      upper_ = 0xBF;
      if (++seen_ == needed_) {
        units_ += supplementary_ ? 2 : 1;
        needed_ = seen_ = 0;
      }
      return;
    }
    // The sequence broke off: one replacement, and this byte starts afresh.
    ++units_;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }
  supplementary_ = false;
  if (b <= 0x7F) {
    ++units_;
  } else if (b >= 0xC2 && b <= 0xDF) {
    needed_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower_ = 0xA0;
    if (b == 0xED) upper_ = 0x9F;
    needed_ = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower_ = 0x90;
    if (b == 0xF4) upper_ = 0x8F;
    needed_ = 3;
    supplementary_ = true;
  } else {
    ++units_;
  }
}

uint64_t Utf16Counter::finish() {
  if (needed_ > 0) {
    ++units_;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }
  return units_;
}

}  // namespace corvane::x11
