// Counts UTF-16 code units of UTF-8 text fed in pieces, keeping none of it.
// An ill-formed sequence counts as one U+FFFD.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::x11 {

class Utf16Counter {
 public:
  void feed(std::string_view bytes);
  // The count, a sequence cut off at the end counting as one replacement.
  uint64_t finish();

 private:
  void take(unsigned char b);
  uint64_t units_ = 0;
  int needed_ = 0, seen_ = 0;
  bool supplementary_ = false;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

}  // namespace corvane::x11
