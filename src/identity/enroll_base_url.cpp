/*
 * Returns the enrollment origin from CORVANE_ENROLL_URL, or the built-in default when it is unset
 * or not UTF-8.
 */
#include "base/text.h"
#include "identity/enrollment.h"

#include <cstdlib>

namespace corvane {

std::string enroll_base_url() {
  const char* value = std::getenv("CORVANE_ENROLL_URL");
  if (value && is_valid_utf8(value)) return value;
  return CORVANE_ENROLL_DEFAULT_URL;
}

}  // namespace corvane
