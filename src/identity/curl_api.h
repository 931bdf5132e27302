// libcurl, loaded on first use.
//
// The HTTPS client is needed only while enrolling or renewing, yet the
// library and the thirty-odd libraries it pulls in would otherwise be
// mapped for the agent's whole life. curl_api() loads it once, on the
// first request, and keeps it loaded. Thread-safe.
#pragma once

#include "base/error.h"

#include <curl/curl.h>

namespace corvane {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The loaded library with curl_global_init done, or why it could not be
// loaded ("libcurl could not be loaded: ...").
Result<const CurlApi*> curl_api();

}  // namespace corvane
