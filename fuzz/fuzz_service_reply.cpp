// A reply body of the enrollment service, as the enrollment and renewal
// threads read it: any bytes give a certificate or an error with the
// client's text, and a certificate read survives its own pretty form.
#include "identity/service_client.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::HttpReply reply{200, std::string(reinterpret_cast<const char*>(data), size)};
  auto cert = corvane::fetch_identity_certificate(std::move(reply));
  if (!cert.ok()) {
    if (cert.error().message != "error decoding response body" || cert.error().causes.size() != 1) std::abort();
    return 0;
  }
  auto again = corvane::parse_identity_certificate(corvane::identity_certificate_to_json_pretty(*cert));
  if (!again.ok() || !(*again == *cert)) std::abort();
  return 0;
}
