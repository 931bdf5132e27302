// The general pasteboard: its change count and the length of its plain text.
// Only the length is ever read out; the text itself never leaves the adapter.
#pragma once

#include <cstdint>

namespace corvane {

// One reading: the count and the length of the text that count belongs to,
// taken together, so a copy landing meanwhile can never lend its length to
// the one before it.
struct PasteboardSnapshot {
  int64_t change_count = 0;  // changes whenever anything is copied
  uint32_t text_length = 0;  // the plain text in UTF-16 code units; 0 when there is none
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Any thread; cheap: one call per tick when nothing was copied.
  virtual PasteboardSnapshot pasteboard_snapshot() = 0;
};

}  // namespace corvane
