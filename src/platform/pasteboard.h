// The general pasteboard: its change count and the length of its plain text.
// Only the length is ever read out; the text itself never leaves the adapter.
#pragma once

#include <cstdint>

namespace corvane {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Changes whenever anything is copied. Any thread.
  virtual int64_t pasteboard_change_count() = 0;
  // Length of the plain-text string in UTF-16 code units; 0 when there is none.
  virtual uint32_t pasteboard_text_length() = 0;
};

}  // namespace corvane
