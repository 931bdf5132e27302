/*
 * Measures text fed in pieces without keeping it: TextMeasure hashes every byte with FNV-1a and
 * either counts bytes for Latin-1 or passes them to a Utf16Counter. The counter's ICU converter
 * holds a sequence cut between pieces until the next feed() call; finish() flushes it and returns
 * the count.
 */
#include "base/text_measure.h"

#include <unicode/ucnv.h>

namespace corvane {

Utf16Counter::Utf16Counter() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU's UTF-8 converter carries a sequence cut between two pieces over to
  // the next and substitutes U+FFFD by maximal subparts.
  converter_ = ucnv_open("UTF-8", &status);
}

Utf16Counter::~Utf16Counter() { ucnv_close(converter_); }

void Utf16Counter::feed(std::string_view bytes) { convert(bytes, false); }

uint64_t Utf16Counter::finish() {
  convert({}, true);
  return units_;
}

void Utf16Counter::convert(std::string_view bytes, bool last) {
  UChar scratch[1024];
  const char* source = bytes.data();
  const char* const end = source + bytes.size();
  UErrorCode status;
  // Converts into a scratch buffer that is thrown away, keeping only how many units it received;
  // on overflow the loop goes on from where source stopped.
  do {
    status = U_ZERO_ERROR;
    UChar* target = scratch;
    ucnv_toUnicode(converter_, &target, scratch + std::size(scratch), &source, end, nullptr, last, &status);
    units_ += static_cast<uint64_t>(target - scratch);
  } while (status == U_BUFFER_OVERFLOW_ERROR);
}

void TextMeasure::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    digest_ ^= c;
    digest_ *= 1099511628211ull;
  }
  if (encoding_ == Encoding::latin1) {
    latin1_units_ += bytes.size();
  } else {
    utf8_.feed(bytes);
  }
}

TextMeasurement TextMeasure::finish() {
  return {encoding_ == Encoding::latin1 ? latin1_units_ : utf8_.finish(), digest_};
}

}  // namespace corvane
