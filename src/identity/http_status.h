// The status text of the diagnostics: "500 Internal Server Error", or
// "599 <unknown status code>" for a code without a standard phrase.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

std::string http_status_text(uint16_t code);

}  // namespace corvane
