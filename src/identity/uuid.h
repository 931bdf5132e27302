// Random UUIDs (version 4): the enrollment's session identifier and the
// onboarding server's token.
#pragma once

#include "base/error.h"

#include <string>

namespace corvane {

// 16 bytes from getentropy with the version and variant bits of RFC 9562,
// as 36 lower-case characters 8-4-4-4-12. Fails when the random source does.
Result<std::string> random_uuid_v4();

}  // namespace corvane
