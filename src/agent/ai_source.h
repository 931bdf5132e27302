// Where a copied text came from: browser hosts mapped onto the AI-assistant
// host table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The canonical host of the first rule whose suffix `host` ends with (a
// plain end-of-text match), or none.
std::optional<std::string> canonical_ai_host(std::string_view host);

// The source of a copy made in a browser showing `url`: the text after the
// first "://" (or all of it), cut before the first "/" and then the first
// ":"; its canonical AI host when its lower-case form matches a rule, else
// the host as written (possibly empty).
std::string classify_url_host(std::string_view url);

}  // namespace corvane
