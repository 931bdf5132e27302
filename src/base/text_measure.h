// Measures a text that arrives in pieces, keeping none of it: its length in
// UTF-16 code units and a digest, enough to tell the same text handed over
// again from a new one, and no way back to the text.
#pragma once

#include <cstdint>
#include <string_view>

struct UConverter;

namespace corvane {

// UTF-16 code units of UTF-8 text fed in pieces. Ill-formed bytes count as
// utf8_lossy replaces them: one U+FFFD for each maximal subpart, wherever
// the pieces are cut.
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

struct TextMeasurement {
  uint64_t units = 0;
  uint64_t digest = 0;  // 64-bit FNV-1a of the bytes as they came
  bool operator==(const TextMeasurement&) const = default;
};

class TextMeasure {
 public:
  enum class Encoding { utf8, latin1 };  // Latin-1: one unit a byte
  explicit TextMeasure(Encoding encoding) : encoding_(encoding) {}
  void feed(std::string_view bytes);
  TextMeasurement finish();

 private:
  Encoding encoding_;
  Utf16Counter utf8_;
  uint64_t latin1_units_ = 0;
  uint64_t digest_ = 1469598103934665603ull;
};

}  // namespace corvane
