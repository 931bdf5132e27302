// The root certificate authorities the HTTPS client trusts, carried inside
// the binary (PEM text, generated at build time) so the operating system's
// trust settings play no part.
#pragma once

#include <string_view>

namespace corvane {

std::string_view built_in_ca_bundle();

}  // namespace corvane
