// The frontmost application and, for a known browser, the address of its
// front tab: what the copy step asks to name a copy's source. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// Absent fields are answers the system did not give.
struct FrontmostApp {
  std::optional<std::string> identifier;  // bundle identifier, or window class
  std::optional<std::string> name;
  std::optional<int32_t> pid;
};

class Frontmost {
 public:
  virtual ~Frontmost() = default;
  virtual FrontmostApp frontmost_application() = 0;
  // The front tab's address when `app` is one of the known browsers and it
  // answers; none otherwise.
  virtual std::optional<std::string> front_tab_address(const FrontmostApp& app) = 0;
};

}  // namespace corvane
