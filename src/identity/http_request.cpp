/*
 * Reads HTTP/1.x requests incrementally with a phase machine. feed hands each slice to the current
 * phase: skipping line ends before a request, collecting the header block up to its empty line,
 * then copying a fixed-length body or walking chunk size lines, extensions, data, data ends and
 * the trailer. end_head parses the block once and chooses the framing. refuse and complete both
 * park the reader in Phase::done, and take hands out the request and resets the reader. framing_
 * charges the header block plus all chunk framing against max_header_bytes.
 */
#include "identity/http_request.h"

#include <algorithm>
#include <optional>

namespace corvane {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optional whitespace here is only spaces and tabs.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token`, ignoring case.
bool lists_token(std::string_view value, std::string_view token) {
  // Each comma-separated item is trimmed before comparing, so "Keep-Alive , close" lists close.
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

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A target has no blanks and no control bytes.
bool is_clean_target(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return c == ' ' || is_control(c); });
}

// A field value may hold blanks and tabs, but no other control byte (a NUL
// or a lone CR would read differently to the next program it reaches).
bool is_clean_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c != '\t' && is_control(c); });
}

// One line of the header block, without its line end.
std::string_view next_line(std::string_view block, size_t& pos) {
  // Without an LF the rest of the block is the line and pos moves to the end, so any later call
  // returns an empty line.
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
    // Stops at the first value beyond limit and returns limit + 1, so long digit strings cannot
    // overflow yet still read as too big. For example, with limit 16384, "99999999999999999999"
    // gives 16385.
    if (v > limit) return limit + 1;
  }
  return v;
}

std::optional<size_t> parse_chunk_size(std::string_view line) {
  // At most eight hex digits, so the size fits in 32 bits and cannot overflow size_t.
  if (line.empty() || line.size() > 8) return std::nullopt;
  size_t size = 0;
  for (char ch : line) {
    const char l = ascii_lower(ch);
    const int digit = l >= '0' && l <= '9' ? l - '0' : (l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1);
    if (digit < 0) return std::nullopt;
    size = size * 16 + static_cast<size_t>(digit);
  }
  return size;
}

// Longest chunk size line kept before its extensions: eight hex digits with
// blanks around them.
constexpr size_t kMaxSizeLine = 32;

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

size_t HttpRequestReader::feed(std::string_view in) {
  size_t taken = 0;
  // Each case takes bytes or changes phase. The loop stops once the request is complete or
  // refused, leaving later bytes untaken.
  while (taken < in.size() && state_ == State::reading) {
    const std::string_view rest = in.substr(taken);
    switch (phase_) {
      case Phase::start: {
        // Blank lines before a request are allowed and skipped.
        const size_t first = rest.find_first_not_of("\r\n");
        // Input made only of line ends is all taken, and the reader stays in start.
        if (first == std::string_view::npos) return in.size();
        taken += first;
        phase_ = Phase::head;
        break;
      }
      case Phase::head:
        taken += feed_head(rest);
        break;
      case Phase::body:
      case Phase::chunk_data: {
        // body and chunk_data share this copy; they differ only in what follows when remaining_
        // reaches zero.
        const size_t n = std::min(remaining_, rest.size());
        request_.body.append(rest.substr(0, n));
        remaining_ -= n;
        taken += n;
        if (remaining_ == 0) {
          if (phase_ == Phase::body) {
            complete();
          } else {
            phase_ = Phase::chunk_data_end;
          }
        }
        break;
      }
      case Phase::chunk_size:
        taken += feed_chunk_size(rest);
        break;
      case Phase::chunk_extension: {
        // Extensions are not kept, only counted.
        const size_t lf = rest.find('\n');
        const size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        taken += n;
        // The extension ends at its LF and its bytes count toward framing_. end_chunk_size then
        // parses the size kept in size_line_.
        if (charge_framing(n) && lf != std::string_view::npos) end_chunk_size();
        break;
      }
      case Phase::chunk_data_end: {
        // CR LF, or a bare LF, after each chunk's data.
        const char c = rest.front();
        ++taken;
        // A second CR, or any byte other than LF after the CR, is refused.
        if (c == '\r' && !cr_seen_) {
          cr_seen_ = true;
        } else if (c == '\n') {
          cr_seen_ = false;
          phase_ = Phase::chunk_size;
        } else {
          refuse(400);
        }
        break;
      }
      case Phase::trailer:
        taken += feed_trailer(rest);
        break;
      case Phase::done:
        return taken;
    }
  }
  return taken;
}

size_t HttpRequestReader::feed_head(std::string_view in) {
  const size_t old = head_.size();
  // Copies no more than the room left under max_header_bytes. The search starts at old, so each
  // byte is scanned once.
  const size_t n = std::min(in.size(), limits_.max_header_bytes - old);
  head_.append(in.substr(0, n));
  for (size_t lf = head_.find('\n', old); lf != std::string::npos; lf = head_.find('\n', lf + 1)) {
    // An empty line (LF, or CR LF) ends the block.
    if (lf == line_start_ || (lf == line_start_ + 1 && head_[line_start_] == '\r')) {
      // Bytes after the empty line are cut off and not counted as taken; they come back through
      // feed as the body.
      head_.resize(lf + 1);
      end_head();
      return lf + 1 - old;
    }
    line_start_ = lf + 1;
  }
  // The block reached the limit without its empty line.
  if (head_.size() >= limits_.max_header_bytes) refuse(431);
  return n;
}

size_t HttpRequestReader::feed_chunk_size(std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\n' || c == ';') {
      // A size line, up to its LF or ';', that passes the framing budget is refused with 400.
      if (!charge_framing(i + 1)) return i + 1;
      if (c == '\n') {
        end_chunk_size();
      } else {
        phase_ = Phase::chunk_extension;
      }
      return i + 1;
    }
    // size_line_ keeps the raw text, blanks and CR included, and kMaxSizeLine bounds it before any
    // framing charge.
    size_line_ += c;
    if (size_line_.size() > kMaxSizeLine) {
      refuse(400);
      return i + 1;
    }
  }
  charge_framing(in.size());
  return in.size();
}

size_t HttpRequestReader::feed_trailer(std::string_view in) {
  // Trailer fields are not kept, only counted up to their empty line.
  for (size_t at = 0; at < in.size();) {
    const size_t lf = in.find('\n', at);
    const size_t end = lf == std::string_view::npos ? in.size() : lf;
    if (end > at) {
      // A line's first byte decides whether it may be the lone CR of an empty CR LF line. A line
      // split across feeds keeps that from its first piece.
      if (trailer_line_ == 0) cr_seen_ = in[at] == '\r';
      trailer_line_ += end - at;
    }
    if (lf == std::string_view::npos) break;
    const bool empty = trailer_line_ == 0 || (trailer_line_ == 1 && cr_seen_);
    trailer_line_ = 0;
    cr_seen_ = false;
    at = lf + 1;
    if (empty) {
      // The whole trailer, its empty line included, is charged with status 431, and the request
      // completes only within the limit.
      if (charge_framing(at, 431)) complete();
      return at;
    }
  }
  charge_framing(in.size(), 431);
  return in.size();
}

bool HttpRequestReader::charge_framing(size_t n, int status) {
  framing_ += n;
  if (framing_ <= limits_.max_header_bytes) return true;
  refuse(status);
  return false;
}

void HttpRequestReader::end_chunk_size() {
  std::string_view line = size_line_;
  // A CR before the LF is stripped only in this case, because after an extension the CR was part
  // of the discarded extension text.
  if (phase_ == Phase::chunk_size && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto size = parse_chunk_size(trim_ows(line));
  size_line_.clear();
  if (!size) return refuse(400);
  if (*size == 0) {
    phase_ = Phase::trailer;
    cr_seen_ = false;
    return;
  }
  // Subtracting from the limit keeps a huge size from overflowing a sum. For example, with a limit
  // of 16384 and 16000 bytes held, a 500-byte chunk exceeds the 384 left and gets 413.
  if (*size > limits_.max_body_bytes - request_.body.size()) return refuse(413);
  remaining_ = *size;
  phase_ = Phase::chunk_data;
}

void HttpRequestReader::end_head() {
  const std::string block = std::move(head_);
  head_ = std::string();
  // framing_ starts at the header block's size, so chunk framing and the trailer share what the
  // head left of max_header_bytes.
  framing_ = block.size();
  size_t pos = 0;

  // Request line: method, target, version, single blanks between.
  const std::string_view line = next_line(block, pos);
  const size_t sp1 = line.find(' ');
  // Two blanks are required, so "GET /x" is refused. Further blanks fall into the version, which
  // then fails its check.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400);
  HttpRequest& r = request_;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(r.method) || !is_clean_target(r.target)) return refuse(400);
  // A version that looks like HTTP but is not 1.0 or 1.1 gets 505; anything else gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(version.starts_with("HTTP/") ? 505 : 400);

  bool close = false, keep_alive_asked = false, expect_continue = false, host_seen = false;
  std::optional<size_t> content_length;
  std::optional<std::string_view> transfer_encoding;
  for (;;) {
    const std::string_view field = next_line(block, pos);
    if (field.empty()) break;
    const size_t colon = field.find(':');
    // A folded continuation line starts with a blank, so its name is not a token and the request
    // is refused.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return refuse(400);  // also folded lines
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_ows(field.substr(colon + 1));
    if (!is_clean_value(value)) return refuse(400);
    // The count is checked before adding, so at most max_fields fields are kept.
    if (r.headers.size() >= limits_.max_fields) return refuse(431);
    r.headers.emplace_back(std::string(name), std::string(value));
    if (ascii_iequal(name, "host")) {
      if (host_seen) return refuse(400);  // which one a proxy on the way used is anyone's guess
      host_seen = true;
    } else if (ascii_iequal(name, "content-length")) {
      auto n = parse_decimal(value, limits_.max_body_bytes);
      // Repeated equal lengths are accepted. A value beyond the limit comes back as limit + 1 and
      // is refused with 413 below.
      if (!n || (content_length && *content_length != *n)) return refuse(400);
      content_length = n;
    } else if (ascii_iequal(name, "transfer-encoding")) {
      if (transfer_encoding) return refuse(501);
      transfer_encoding = value;
    } else if (ascii_iequal(name, "connection")) {
      close = close || lists_token(value, "close");
      keep_alive_asked = keep_alive_asked || lists_token(value, "keep-alive");
    } else if (ascii_iequal(name, "expect")) {
      // The last Expect field decides.
      expect_continue = ascii_iequal(value, "100-continue");
    }
  }
  // HTTP/1.1 stays open unless told otherwise, while HTTP/1.0 stays open only when it asked for
  // keep-alive. A close in any Connection field wins.
  r.keep_alive = !close && (version == "HTTP/1.1" || keep_alive_asked);
  const bool may_continue = expect_continue && version == "HTTP/1.1";

  if (transfer_encoding) {
    // Only "chunked" alone; with a length as well the framing is ambiguous.
    if (!ascii_iequal(*transfer_encoding, "chunked")) return refuse(501);
    if (content_length) return refuse(400);
    phase_ = Phase::chunk_size;
    wants_continue_ = may_continue;
    return;
  }
  // No length: an empty body (a POST without data).
  const size_t length = content_length.value_or(0);
  if (length > limits_.max_body_bytes) return refuse(413);
  if (length == 0) return complete();
  r.body.reserve(length);
  remaining_ = length;
  phase_ = Phase::body;
  wants_continue_ = may_continue;
}

void HttpRequestReader::refuse(int status) {
  state_ = State::refused;
  status_ = status;
  phase_ = Phase::done;
  wants_continue_ = false;
}

void HttpRequestReader::complete() {
  state_ = State::complete;
  phase_ = Phase::done;
  wants_continue_ = false;
}

HttpRequest HttpRequestReader::take() {
  HttpRequest r = std::move(request_);
  *this = HttpRequestReader(limits_);
  return r;
}

size_t HttpRequestReader::held() const {
  // Capacity is counted rather than size, so reserved memory shows. Each header pair also adds its
  // two string objects.
  size_t n = head_.capacity() + size_line_.capacity() + request_.method.capacity() + request_.target.capacity() +
             request_.body.capacity();
  for (const auto& [name, value] : request_.headers) n += sizeof(name) * 2 + name.capacity() + value.capacity();
  return n;
}

}  // namespace corvane
