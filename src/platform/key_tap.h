// A listen-only tap on key-down events, run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace corvane {

struct KeyDown {
  int64_t key_code = 0;
  uint64_t flags = 0;
};

inline constexpr int64_t kKeyCodeV = 9;
inline constexpr uint64_t kCommandFlag = 0x100000;

class KeyEventTap {
 public:
  enum class Outcome { run_loop_ended, tap_not_created, source_not_created };
  virtual ~KeyEventTap() = default;
  // Installs the tap and runs this thread's run loop, calling on_key for
  // every key-down; the events pass on unchanged. Returns when the run loop
  // ends or the tap cannot be installed.
  virtual Outcome run(const std::function<void(const KeyDown&)>& on_key) = 0;
};

}  // namespace corvane
