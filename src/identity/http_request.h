// Reading one HTTP/1.x request out of the bytes a connection has received.
// Pure: no sockets, no state; the loopback server calls it as bytes arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct HttpRequest {
  std::string method;
  std::string target;  // the URL as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;  // the connection stays open after the reply
};

struct HttpLimits {
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 1 << 20;
};

// Header names, and tokens in their values, compare without ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Where the header block that starts at in[0] ends (just past its empty
// line), looking no earlier than `from`; 0 while it is incomplete.
size_t find_header_end(std::string_view in, size_t from);

struct HttpParse {
  enum class Outcome { incomplete, complete, refused };
  Outcome outcome = Outcome::incomplete;
  HttpRequest request;       // complete
  size_t consumed = 0;       // complete: bytes of `in` the request took
  int status = 0;            // refused: 400, 413, 501 or 505; the connection is closed after it
  bool wants_continue = false;  // incomplete: the client waits for "100 Continue" before its body
};

// Reads the request whose header block ends at header_end (from
// find_header_end). A request without Content-Length or Transfer-Encoding
// has an empty body; "chunked" bodies are decoded.
HttpParse parse_http_request(std::string_view in, size_t header_end, const HttpLimits& limits);

}  // namespace corvane
