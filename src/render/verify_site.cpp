#include "render/verify_site.h"

#ifndef CORVANE_VERIFY_SITE_HOST
#error "CORVANE_VERIFY_SITE_HOST must be defined by the build"
#endif

namespace corvane {

std::string_view verify_site_host() { return CORVANE_VERIFY_SITE_HOST; }

std::string verify_url(std::string_view receipt_id) {
  std::string url = "https://";
  url += verify_site_host();
  url += "/v/";
  url += receipt_id;
  return url;
}

}  // namespace corvane
