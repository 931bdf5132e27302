// The verification web site that receipts point to (build setting
// CORVANE_VERIFY_SITE_HOST).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The site's host name, without scheme.
std::string_view verify_site_host();

// "https://{host}/v/{receipt_id}": the link text, link target and QR content.
std::string verify_url(std::string_view receipt_id);

}  // namespace corvane
