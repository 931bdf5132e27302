#include "identity/http_request.h"

#include <optional>

namespace corvane {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token`, ignoring case.
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (ascii_iequal(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// One line of the header block, without its line end.
std::string_view next_line(std::string_view block, size_t& pos) {
  const size_t lf = block.find('\n', pos);
  std::string_view line = block.substr(pos, lf - pos);
  pos = lf == std::string_view::npos ? block.size() : lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<size_t> parse_decimal(std::string_view s, size_t limit) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
    if (v > limit) return limit + 1;
  }
  return v;
}

HttpParse refused(int status) {
  HttpParse p;
  p.outcome = HttpParse::Outcome::refused;
  p.status = status;
  return p;
}

struct Chunked {
  bool complete = false;
  bool bad = false;
  bool too_large = false;
  size_t end = 0;  // past the trailer's empty line
};

// Walks the chunks from `pos`, appending their data to body when given.
Chunked walk_chunks(std::string_view in, size_t pos, size_t max_body, std::string* body) {
  Chunked c;
  size_t total = 0;
  for (;;) {
    const size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return c;
    std::string_view line = in.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ows(line.substr(0, line.find(';')));  // extensions are ignored
    if (line.empty() || line.size() > 8) {
      c.bad = true;
      return c;
    }
    size_t size = 0;
    for (char ch : line) {
      const char l = ascii_lower(ch);
      const int digit = l >= '0' && l <= '9' ? l - '0' : (l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1);
      if (digit < 0) {
        c.bad = true;
        return c;
      }
      size = size * 16 + static_cast<size_t>(digit);
    }
    pos = lf + 1;
    if (size == 0) break;
    total += size;
    if (total > max_body) {
      c.too_large = true;
      return c;
    }
    if (in.size() < pos + size + 1) return c;
    if (body) body->append(in.substr(pos, size));
    pos += size;
    if (in[pos] == '\r') ++pos;
    if (pos >= in.size()) return c;
    if (in[pos] != '\n') {
      c.bad = true;
      return c;
    }
    ++pos;
  }
  // Trailer fields, up to an empty line; their content is not kept.
  for (;;) {
    const size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return c;
    const bool empty = lf == pos || (lf == pos + 1 && in[pos] == '\r');
    pos = lf + 1;
    if (empty) break;
  }
  c.complete = true;
  c.end = pos;
  return c;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

size_t find_header_end(std::string_view in, size_t from) {
  for (size_t lf = in.find('\n', from); lf != std::string_view::npos; lf = in.find('\n', lf + 1)) {
    // An empty line: LF LF, or LF CR LF.
    if (lf >= 1 && in[lf - 1] == '\n') return lf + 1;
    if (lf >= 2 && in[lf - 1] == '\r' && in[lf - 2] == '\n') return lf + 1;
  }
  return 0;
}

HttpParse parse_http_request(std::string_view in, size_t header_end, const HttpLimits& limits) {
  const std::string_view block = in.substr(0, header_end);
  size_t pos = 0;

  // Request line: method, target, version, single blanks between.
  const std::string_view line = next_line(block, pos);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refused(400);
  HttpRequest r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(r.method) || r.target.empty() || r.target.find_first_of(" \t") != std::string::npos) return refused(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(version.starts_with("HTTP/") ? 505 : 400);

  bool close = false, keep_alive_asked = false, expect_continue = false;
  std::optional<size_t> content_length;
  std::optional<std::string_view> transfer_encoding;
  for (;;) {
    const std::string_view field = next_line(block, pos);
    if (field.empty()) break;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return refused(400);  // also folded lines
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_ows(field.substr(colon + 1));
    r.headers.emplace_back(std::string(name), std::string(value));
    if (ascii_iequal(name, "content-length")) {
      auto n = parse_decimal(value, limits.max_body_bytes);
      if (!n || (content_length && *content_length != *n)) return refused(400);
      content_length = n;
    } else if (ascii_iequal(name, "transfer-encoding")) {
      if (transfer_encoding) return refused(501);
      transfer_encoding = value;
    } else if (ascii_iequal(name, "connection")) {
      close = close || lists_token(value, "close");
      keep_alive_asked = keep_alive_asked || lists_token(value, "keep-alive");
    } else if (ascii_iequal(name, "expect")) {
      expect_continue = ascii_iequal(value, "100-continue");
    }
  }
  r.keep_alive = !close && (version == "HTTP/1.1" || keep_alive_asked);

  HttpParse p;
  if (transfer_encoding) {
    // Only "chunked" alone; with a length as well the framing is ambiguous.
    if (!ascii_iequal(*transfer_encoding, "chunked")) return refused(501);
    if (content_length) return refused(400);
    Chunked walk = walk_chunks(in, header_end, limits.max_body_bytes, nullptr);
    if (walk.bad) return refused(400);
    if (walk.too_large) return refused(413);
    if (!walk.complete) {
      p.wants_continue = expect_continue && version == "HTTP/1.1";
      return p;
    }
    (void)walk_chunks(in, header_end, limits.max_body_bytes, &r.body);
    p.consumed = walk.end;
  } else {
    // No length: an empty body (a POST without data).
    const size_t length = content_length.value_or(0);
    if (length > limits.max_body_bytes) return refused(413);
    if (in.size() - header_end < length) {
      p.wants_continue = expect_continue && version == "HTTP/1.1";
      return p;
    }
    r.body = std::string(in.substr(header_end, length));
    p.consumed = header_end + length;
  }
  p.outcome = HttpParse::Outcome::complete;
  p.request = std::move(r);
  return p;
}

}  // namespace corvane
