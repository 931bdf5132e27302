// The one system notification the agent shows: a title and a message,
// shown without waiting; a failure is ignored.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Returns at once; never fails.
  virtual void notify(std::string_view title, std::string_view message) = 0;
};

}  // namespace corvane
