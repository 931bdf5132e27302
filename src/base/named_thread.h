// Starting the agent's threads: every one named, and a start the system
// refuses returned as an error instead of thrown.
//
// Linux keeps the first 15 bytes of a thread's name (ps, top and debuggers
// show those), so a name is cut there. Where two names would be cut to the
// same 15 bytes, the later one says what is shown instead; the full name
// stays in the code.
#pragma once

#include "base/error.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace corvane {

inline constexpr size_t kShownThreadName = 15;

class ThreadName {
 public:
  // Shown as its first 15 bytes.
  consteval ThreadName(const char* name) : name_(name) {  // NOLINT: a literal stands for it
    for (size_t i = 0; i < kShownThreadName && name[i] != '\0'; ++i) shown_[i] = name[i];
  }
  // Shown as `shown`, at most 15 bytes (longer does not compile).
  consteval ThreadName(const char* name, const char* shown) : name_(name) {
    size_t i = 0;
    for (; shown[i] != '\0'; ++i) {
      if (i == kShownThreadName) throw "a thread's shown name has at most 15 bytes";
      shown_[i] = shown[i];
    }
  }

  std::string_view name() const { return name_; }
  const char* shown() const { return shown_.data(); }

 private:
  const char* name_;
  std::array<char, kShownThreadName + 1> shown_{};
};

// Starts body on a new thread named name. Error: the system's text when no
// thread can be started; body is then destroyed before this returns.
Result<std::thread> spawn_thread(ThreadName name, std::function<void()> body);

// spawn_thread, and the thread detached: nobody waits for it.
Status spawn_detached_thread(ThreadName name, std::function<void()> body);

// For tests: while one lives, every start of a thread shown as name's shown
// name fails as a refused one does (EAGAIN), on whichever thread asks.
class RefuseThreadStarts {
 public:
  explicit RefuseThreadStarts(ThreadName name);
  ~RefuseThreadStarts();
  RefuseThreadStarts(const RefuseThreadStarts&) = delete;
  RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

 private:
  ThreadName name_;
};

}  // namespace corvane
