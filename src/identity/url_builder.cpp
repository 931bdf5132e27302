/*
 * Builds absolute http or https addresses with extra form-encoded query pairs, using libcurl's URL
 * handle through the CurlApi table from curl_api(). url_with_query rejects relative text, parses
 * the rest and checks its scheme. It then lower-cases the host and takes the query and fragment
 * out of the handle. Finally it serialises what is left and appends the query, the pairs and the
 * fragment as text. The deleters free handles and strings through that same table.
 */
#include "identity/url_builder.h"

#include "identity/curl_api.h"

#include <memory>

namespace corvane {

namespace {

struct UrlDeleter {
  const CurlApi* cu;
  void operator()(CURLU* u) const { cu->url_cleanup(u); }
};
struct CurlStringDeleter {
  const CurlApi* cu;
  void operator()(char* p) const { cu->free(p); }
};

}  // namespace

// Example: "a b/é" gives "a+b%2F%C3%A9". Bytes are read as unsigned, so c >> 4 stays within 0..15.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> url_with_query(std::string_view url_text, const QueryPairs& pairs) {
  auto api = curl_api();
  if (!api) return std::move(api).error();
  const CurlApi& cu = **api;
  auto url_error = [&cu](CURLUcode code) { return Error(cu.url_strerror(code)); };
  std::unique_ptr<CURLU, UrlDeleter> url(cu.url(), UrlDeleter{&cu});
  if (!url) return Error("out of memory");
  std::string text(url_text);
  // A text without "scheme:" before its first "/" is relative: nothing to
  // resolve it against.
  const size_t colon = text.find(':');
  // Examples: "/p?x" (no colon) and "a/b:c" (a slash comes first) are both refused here.
  if (colon == std::string::npos || text.find('/') < colon) return Error("relative URL without a base");
  if (auto rc = cu.url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) return url_error(rc);
  char* scheme_raw = nullptr;
  if (auto rc = cu.url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0); rc != CURLUE_OK) return url_error(rc);
  std::unique_ptr<char, CurlStringDeleter> scheme(scheme_raw, CurlStringDeleter{&cu});
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return url_error(CURLUE_UNSUPPORTED_SCHEME);
  }

  // Reads one part, then clears it in the handle so the serialisation below leaves it out; an
  // absent part gives an empty string.
  auto take = [&](CURLUPart part) {
    char* raw = nullptr;
    std::string text;
    if (cu.url_get(url.get(), part, &raw, 0) == CURLUE_OK && raw) text = raw;
    cu.free(raw);
    (void)cu.url_set(url.get(), part, nullptr, 0);
    return text;
  };
  // Host names are case-insensitive; the serialised form has them in lower case.
  char* host_raw = nullptr;
  // Only ASCII letters are lowered; when the handle has no host, nothing is set.
  if (cu.url_get(url.get(), CURLUPART_HOST, &host_raw, 0) == CURLUE_OK && host_raw) {
    std::string host = host_raw;
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    (void)cu.url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
  }
  cu.free(host_raw);
  std::string query = take(CURLUPART_QUERY);
  const std::string fragment = take(CURLUPART_FRAGMENT);
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_urlencode(key);
    query += '=';
    query += form_urlencode(value);
  }
  // The query is appended as text: the parser would re-case its escapes.
  char* out_raw = nullptr;
  // CURLU_NO_DEFAULT_PORT leaves out a port equal to the scheme's default, such as 443 for https.
  if (auto rc = cu.url_get(url.get(), CURLUPART_URL, &out_raw, CURLU_NO_DEFAULT_PORT); rc != CURLUE_OK) {
    return url_error(rc);
  }
  std::unique_ptr<char, CurlStringDeleter> out(out_raw, CurlStringDeleter{&cu});
  std::string result = out.get();
  if (!query.empty()) result += "?" + query;
  if (!fragment.empty()) result += "#" + fragment;
  return result;
}

}  // namespace corvane
