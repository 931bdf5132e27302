// Error values and Result<T>.
//
// An Error is a message with a chain of causes, outermost first. context()
// wraps an error: the new text becomes the message and the old message the
// first cause. Rendering: display() is the message alone ("{}"),
// display_chain() the message followed by ": cause" for each cause ("{:#}"),
// fatal_report() the "Error: ..." report of a failed start-up.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Wraps this error under a new message.
  Error context(std::string msg) const&;
  Error context(std::string msg) &&;

  std::string display() const { return message; }
  std::string display_chain() const;
  // "Error: msg" and, with causes, "\n\nCaused by:\n" and the causes; ends in "\n".
  std::string fatal_report() const;
};

// The system's text for an errno value.
Error os_error(int errnum);

struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds a context to a failure; a success passes through.
  Result<T> context(std::string msg) && {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(v_)).context(std::move(msg));
  }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace corvane

// {} prints the message, {:#} the message and its causes.
template <>
struct fmt::formatter<corvane::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.display_chain() : e.display());
  }
};
