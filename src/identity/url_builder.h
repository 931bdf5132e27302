// Absolute URLs with application/x-www-form-urlencoded query pairs.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The form-urlencoded serialisation: a blank becomes "+", ASCII letters,
// digits and "*-._" stay, every other byte becomes "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// Parses url_text as an absolute http or https URL and appends the pairs to
// its query ("?" when it has none yet, else "&"), before any fragment.
// Returns the serialised URL, or the URL parser's error.
Result<std::string> url_with_query(std::string_view url_text, const QueryPairs& pairs);

}  // namespace corvane
