// Counts UTF-16 code units of UTF-8 text fed in pieces, keeping none of it.
// Ill-formed bytes count as utf8_lossy replaces them: one U+FFFD for each
// maximal subpart, wherever the pieces are cut.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

struct UConverter;

namespace corvane::x11 {

class Utf16Counter {
 public:
  Utf16Counter();
  ~Utf16Counter();
  Utf16Counter(const Utf16Counter&) = delete;
  Utf16Counter& operator=(const Utf16Counter&) = delete;

  void feed(std::string_view bytes);
  // The count, a sequence cut off at the end counting as one replacement.
  uint64_t finish();

 private:
  void convert(std::string_view bytes, bool last);
  UConverter* converter_;
  uint64_t units_ = 0;
};

}  // namespace corvane::x11
