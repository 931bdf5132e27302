/*
 * Implements HttpClient on a libcurl loaded at first use. build loads the API and creates one easy
 * handle, kept in a shared Handle with the trusted root PEM. Each get or post_json goes through
 * perform, which resets the handle, sets every option afresh, runs the transfer, and maps curl's
 * result into an HttpReply or an Error. During the transfer three callbacks share one Transfer:
 * on_header finds the final reply's header block, on_body collects the body under a 1 MiB cap, and
 * on_progress applies the time-out separately to the header wait and the body wait.
 */
#include "identity/http_client.h"

#include "identity/ca_bundle.h"
#include "identity/curl_api.h"

#include <mutex>
#include <string_view>

namespace corvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "operation timed out";
// A certificate is a few kilobytes; a reply past this is not one of ours
// and is not held in memory.
constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kTooLarge = "response body larger than 1 MiB";

// Only s is folded to lowercase, so prefix must already be lowercase.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What one request learns while curl runs it.
struct Transfer {
  std::chrono::milliseconds timeout{};
  SteadyClock::time_point wait_start;  // start of the current wait
  bool headers_done = false;           // the final reply's headers are in
  long block_status = 0;               // status of the header block being read
  bool block_redirects = false;        // that block carries a Location
  bool timed_out = false;
  bool too_large = false;
  std::string body;
};

// Called for each header line of every block curl sees, including 1xx interim replies and
// redirects it follows. Returning size * count tells curl that all bytes were handled.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->block_redirects = false;
    t->block_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Reads the digits after the first space: "HTTP/1.1 302 Found" gives 302, and a line with no
      // digits there leaves 0.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->block_status = code;
    }
  } else if (starts_with_nocase(line, "location:")) {
    t->block_redirects = true;
  } else if (line == "\r\n" || line == "\n") {
    // At each block's end, an interim 1xx block or a 3xx with Location (which curl follows) is
    // skipped. The first other block marks the headers done and restarts the wait clock for the
    // body.
    bool interim = t->block_status < 200;
    bool followed = t->block_status >= 300 && t->block_status < 400 && t->block_redirects;
    if (!interim && !followed && !t->headers_done) {
      t->headers_done = true;
      t->wait_start = SteadyClock::now();  // the body's wait begins
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->headers_done) {
    t->headers_done = true;
    t->wait_start = SteadyClock::now();
  }
  // The cap counts the bytes held plus this piece, so a body of exactly 1 MiB is kept and one byte
  // more aborts.
  if (t->body.size() + size * count > kMaxBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // wait_start is set before perform and set again when the headers are done, so the same timeout
  // bounds each wait on its own. curl calls this repeatedly even while no data moves.
  if (SteadyClock::now() - t->wait_start > t->timeout) {
    t->timed_out = true;
    return 1;  // abort
  }
  return 0;
}

// Decides only whether a builder error names the URL: a URL that curl cannot parse at all is left
// out.
bool url_parses(const CurlApi& cu, const std::string& url) {
  CURLU* u = cu.url();
  if (!u) return false;
  bool ok = cu.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  cu.url_cleanup(u);
  return ok;
}

// with_url appends " for url (URL)", and an empty cause adds no cause entry.
Error client_error(std::string kind, const std::string& url, bool with_url, std::string cause) {
  if (with_url) kind += " for url (" + url + ")";
  Error e(std::move(kind));
  if (!cause.empty()) e.causes.push_back(std::move(cause));
  return e;
}

}  // namespace

struct HttpClient::Handle {
  const CurlApi& cu;
  CURL* curl = nullptr;
  std::string own_roots;
  // Defaults to the built-in bundle. When a PEM is given, own_roots holds the copy and roots
  // points into it, so both live as long as the Handle.
  std::string_view roots = built_in_ca_bundle();
  explicit Handle(const CurlApi& api) : cu(api) {}
  ~Handle() {
    if (curl) cu.easy_cleanup(curl);
  }
};

Error body_decode_error(std::string cause) {
  Error e("error decoding response body");
  e.causes.push_back(std::move(cause));
  return e;
}

Result<HttpClient> HttpClient::build(std::chrono::milliseconds timeout, std::optional<std::string_view> roots_pem) {
  auto api = curl_api();
  if (!api) return client_error("builder error", "", false, api.error().message);
  auto handle = std::make_shared<Handle>(**api);
  handle->curl = handle->cu.easy_init();
  if (!handle->curl) return client_error("builder error", "", false, "could not create a transfer handle");
  if (roots_pem) {
    handle->own_roots = std::string(*roots_pem);
    handle->roots = handle->own_roots;
  }
  return HttpClient(std::move(handle), timeout);
}

Result<HttpReply> HttpClient::get(const std::string& url) const { return perform(url, nullptr); }

Result<HttpReply> HttpClient::post_json(const std::string& url, const std::string& json) const {
  return perform(url, &json);
}

namespace {

// Sets every option of one request on a handle just reset. The blob holds
// the trusted roots and the header list goes with a JSON body; both must
// live until the transfer ends, and the list is the caller's to free.
curl_slist* set_request_options(const CurlApi& cu, CURL* c, const std::string& url, const std::string* json,
                                std::chrono::milliseconds timeout, curl_blob& roots, Transfer& t, char* errbuf) {
  cu.easy_setopt(c, CURLOPT_URL, url.c_str());
  cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  cu.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once a request began with it.
  const bool tls = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
  cu.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  cu.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  cu.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only the connect phase gets curl's own limit; the rest of the time-out is applied by
  // on_progress.
  cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Only the roots carried in the binary; no system file or folder.
  cu.easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  cu.easy_setopt(c, CURLOPT_CAINFO, nullptr);
  cu.easy_setopt(c, CURLOPT_CAPATH, nullptr);
  cu.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  cu.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  cu.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  cu.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // NOPROGRESS must be 0, or the progress callback, and with it the time-out, never runs.
  cu.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  cu.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  cu.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!json) return nullptr;
  curl_slist* headers = cu.slist_append(nullptr, "Content-Type: application/json");
  cu.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  cu.easy_setopt(c, CURLOPT_POSTFIELDS, json->data());
  cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  return headers;
}

// What a finished transfer gives: a reply once its headers came (its body
// possibly an error), else the error of the request.
Result<HttpReply> transfer_outcome(const CurlApi& cu, CURLcode rc, long status, Transfer& t, const char* errbuf,
                                   const std::string& url) {
  // The cause is the most specific text available: curl's error buffer, else the text of its code.
  // The client's own abort reasons replace it, and the size cap wins over the time-out.
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(cu.easy_strerror(rc));
  if (t.timed_out) cause = kTimedOut;
  if (t.too_large) cause = kTooLarge;

  // Once the final headers have arrived, a reply is returned even if the transfer failed, with the
  // failure kept in body. A time-out while receiving the body becomes a decoding error.
  if (rc == CURLE_OK || t.headers_done) {
    HttpReply reply;
    reply.status = static_cast<uint16_t>(status);
    if (rc == CURLE_OK) {
      reply.body = std::move(t.body);
    } else if (t.timed_out) {
      reply.body = body_decode_error(std::string(kTimedOut));
    } else {
      reply.body = client_error("request or response body error", url, false, cause);
    }
    return reply;
  }
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A malformed or unsupported URL is a builder error, and the URL is named only when curl can
      // parse it.
      return client_error("builder error", url, url_parses(cu, url), cause);
    case CURLE_TOO_MANY_REDIRECTS:
      return client_error("error following redirect", url, true, cause);
    default:
      return client_error("error sending request", url, true, cause);
  }
}

}  // namespace

Result<HttpReply> HttpClient::perform(const std::string& url, const std::string* json) const {
  const CurlApi& cu = handle_->cu;
  CURL* c = handle_->curl;
  // The reset drops every option of the previous request, including the callbacks' pointers to
  // that request's Transfer.
  cu.easy_reset(c);
  Transfer t;
  t.timeout = timeout_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string_view pem = handle_->roots;
  // With CURL_BLOB_NOCOPY curl reads the PEM in place, which the Handle keeps alive through the
  // transfer.
  curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = set_request_options(cu, c, url, json, timeout_, roots, t, errbuf);

  t.wait_start = SteadyClock::now();
  CURLcode rc = cu.easy_perform(c);
  long status = 0;
  cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // errbuf and headers are locals of this call, so the handle must stop pointing at them before it
  // returns.
  cu.easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  cu.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  cu.slist_free_all(headers);
  return transfer_outcome(cu, rc, status, t, errbuf, url);
}

}  // namespace corvane
