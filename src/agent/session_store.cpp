/*
 * Keeps the local day's events both in memory and in an append-only session file. open_session
 * reloads an existing file line by line and then opens it for appending. record_event writes each
 * event's JSON line through SessionFile; when a write fails, the line is held in a bounded deque,
 * and past the bounds lost events are folded into a trailing CoverageGap. retry_held_events and
 * the destructor later write the held lines in batches. An event enters the memory vector only
 * once its line reaches the file, so memory and file keep the same order.
 */
#include "agent/session_store.h"

#include "base/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane {

namespace fs = std::filesystem;

LocalDate local_today(Clock& clock) { return local_date_of(clock.now_utc()); }

std::string session_file_name(const LocalDate& day) { return format_date(day) + ".events.jsonl"; }

namespace {

// Held lines go out in writes of about this size, so a full disk costs one
// small failed write per try, not the whole backlog.
constexpr size_t kHeldBatchBytes = 64 * 1024;

// Serialises one event as compact JSON plus a single line feed; this string is the unit that every
// write and the byte bound count.
std::string event_line(const Event& event) {
  std::string line;
  line.reserve(128);
  write_event_json(event, line);
  line += '\n';
  return line;
}

// The gap's own timestamp is its end, so widening it later in lose also moves the event's time
// forward.
Event loss_gap(UtcTime from, UtcTime to, const std::string& error) {
  return Event{to, CoverageGap{from, to, fmt::format("{}: {}", kReasonNotRecorded, error), {}}};
}

}  // namespace

// Delegates to move assignment; finishing the freshly constructed object does nothing, since it
// holds nothing and has no valid descriptor.
SessionFile::SessionFile(SessionFile&& o) noexcept { *this = std::move(o); }

SessionFile& SessionFile::operator=(SessionFile&& o) noexcept {
  if (this == &o) return *this;
  // This object's held events are written or gapped, and its descriptor synced and closed, before
  // o's state replaces them.
  finish();
  fd_ = std::move(o.fd_);
  line_open_ = o.line_open_;
  bounds_ = o.bounds_;
  // The exchanges leave o with nothing unsynced, held or lost, so o's own destructor has nothing
  // left to write.
  unsynced_ = std::exchange(o.unsynced_, false);
  held_ = std::move(o.held_);
  o.held_.clear();
  held_bytes_ = std::exchange(o.held_bytes_, 0);
  lost_ = std::exchange(o.lost_, 0);
  error_ = std::move(o.error_);
  last_try_ = o.last_try_;
  sync_failure_ = o.sync_failure_;
  return *this;
}

SessionFile::~SessionFile() { finish(); }

Status SessionFile::write_text(std::string_view text) {
  std::string joined;
  // When the file's last line lacks its line feed, the new text is prefixed with one in the same
  // write, so "…}" followed by "{…}\n" becomes "…}\n{…}\n".
  if (line_open_) {
    joined.reserve(text.size() + 1);
    joined += '\n';
    joined += text;
    text = joined;
  }
  Status st = append_whole(fd_.get(), text);
  if (st) {
    line_open_ = false;  // text ends in a line feed
    unsynced_ = true;
    return st;
  }
  // Truncated back, so the last line is as it was; should the truncation
  // itself have failed, the file's last byte tells.
  struct stat sb {};
  char last = '\n';
  // If fstat or pread fails, or the file is empty, line_open_ keeps its previous value.
  if (::fstat(fd_.get(), &sb) == 0 && sb.st_size > 0 && ::pread(fd_.get(), &last, 1, sb.st_size - 1) == 1) {
    line_open_ = last != '\n';
  }
  return st;
}

Status SessionFile::record(Event event, std::vector<Event>& written) {
  std::string line = event_line(event);
  // A direct write is tried only when nothing is held; otherwise the event queues behind the held
  // ones so the file keeps recording order.
  if (held_.empty()) {
    Status st = write_text(line);
    if (st) {
      written.push_back(std::move(event));
      return st;
    }
    error_ = st.error().message;
    // With a zero event bound nothing can be held, so this message is skipped and lose reports the
    // loss instead.
    if (bounds_.events > 0) {
      diagf("could not write the session file: {} — holding events to write them once it can", error_);
    }
  }
  return hold(std::move(event), std::move(line));
}

Status SessionFile::hold(Event event, std::string line) {
  // Both bounds must hold; with the defaults, that is at most 10000 events or 16 MiB of lines.
  if (held_.size() < bounds_.events && held_bytes_ + line.size() <= bounds_.bytes) {
    held_bytes_ += line.size();
    held_.push_back(Held{std::move(event), std::move(line)});
    return ok_status();
  }
  lose(event);
  return Error(fmt::format("{}: {}", kReasonNotRecorded, error_));
}

// The event is not kept: the gap at the end of the held ones grows over it,
// or a new one starts there.
void SessionFile::lose(const Event& event) {
  if (lost_++ == 0) {
    diagf(
        "could not write the session file: {} — {} event(s) held, further ones are lost until it can be written "
        "and a coverage gap stands in their place",
        error_, held_.size());
  }
  // A held ordinary event at the tail starts a new gap; a tail gap is widened instead. For
  // example, losses at 10:00:01 and then 10:00:03 give one gap from 10:00:01 to 10:00:03 with lost
  // = 2. Its line is re-serialised and held_bytes_ adjusted to match.
  if (held_.empty() || held_.back().lost == 0) {
    Event gap = loss_gap(event.timestamp, event.timestamp, error_);
    std::string line = event_line(gap);
    held_bytes_ += line.size();
    held_.push_back(Held{std::move(gap), std::move(line), 1});
    return;
  }
  Held& tail = held_.back();
  auto& gap = std::get<CoverageGap>(tail.event.kind);
  gap.from = std::min(gap.from, event.timestamp);
  gap.to = std::max(gap.to, event.timestamp);
  tail.event.timestamp = gap.to;
  ++tail.lost;
  held_bytes_ -= tail.line.size();
  tail.line = event_line(tail.event);
  held_bytes_ += tail.line.size();
}

// Each batch takes at least one line, however long, then further lines while they fit in
// kHeldBatchBytes; three 30 KiB lines go out as 60 KiB, then 30 KiB. Events move to written only
// after their batch lands; a failed batch leaves it and the rest held.
size_t SessionFile::write_held(std::vector<Event>& written) {
  if (held_.empty()) return 0;
  size_t done = 0;
  std::string batch;
  while (!held_.empty()) {
    batch.clear();
    size_t count = 0;
    for (auto it = held_.begin(); it != held_.end(); ++it, ++count) {
      if (count > 0 && batch.size() + it->line.size() > kHeldBatchBytes) break;
      batch += it->line;
    }
    if (Status st = write_text(batch); !st) {
      error_ = st.error().message;
      return done;
    }
    for (size_t i = 0; i < count; ++i) {
      held_bytes_ -= held_.front().line.size();
      written.push_back(std::move(held_.front().event));
      held_.pop_front();
    }
    done += count;
  }
  if (lost_ > 0) {
    diagf("session file written again: {} held event(s) recorded, {} lost and covered by a coverage gap", done, lost_);
  } else {
    diagf("session file written again: {} held event(s) recorded", done);
  }
  // Reset only after everything held has gone out, so the next run of failures is announced again
  // and its first retry is not spaced.
  lost_ = 0;
  last_try_.reset();
  return done;
}

size_t SessionFile::retry_held(std::vector<Event>& written, std::chrono::steady_clock::time_point now) {
  // The first retry after a failure runs at once because last_try_ is unset; later retries wait
  // kHeldRetrySpacing.
  if (held_.empty() || (last_try_ && now - *last_try_ < kHeldRetrySpacing)) return 0;
  last_try_ = now;
  return write_held(written);
}

void SessionFile::sync() {
  if (!unsynced_ || !fd_.valid()) return;
  if (Status st = sync_data(fd_.get()); !st) {
    sync_failure_.failed("could not sync the session file to disk", st.error());
    // unsynced_ stays true, so the next call tries again.
    return;  // tried again after the next write
  }
  sync_failure_.succeeded();
  unsynced_ = false;
}

void SessionFile::finish() {
  if (!held_.empty()) {
    // Written events go into a throwaway vector because nothing reads the session in memory any
    // more.
    std::vector<Event> gone;  // the session in memory is being released
    write_held(gone);
  }
  if (!held_.empty()) {
    // The agent ends first: one gap over everything still held.
    UtcTime from = held_.front().event.timestamp, to = from;
    size_t count = 0;
    for (const auto& h : held_) {
      const auto* gap = std::get_if<CoverageGap>(&h.event.kind);
      // Lost entries contribute their gap's span and lost count; one held event at 10:00 plus a
      // 3-event gap from 10:01 to 10:05 gives a single gap from 10:00 to 10:05 covering 4.
      from = std::min(from, h.lost ? gap->from : h.event.timestamp);
      to = std::max(to, h.lost ? gap->to : h.event.timestamp);
      count += h.lost ? h.lost : 1;
    }
    if (write_text(event_line(loss_gap(from, to, error_)))) {
      diagf("{} held event(s) could not be recorded: a coverage gap from {} to {} stands in their place", count,
            format_utc(from), format_utc(to));
    } else {
      diagf("{} event(s) from {} to {} could not be recorded: {}", count, format_utc(from), format_utc(to), error_);
    }
    held_.clear();
    held_bytes_ = 0;
  }
  sync();
  fd_.reset();
}

namespace {

// One line of a session file, line feed removed.
Status load_line(std::string_view line, bool had_line_feed, std::vector<Event>& events) {
  // A CR is dropped only before an LF, so a final line without LF keeps its trailing CR.
  if (had_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A non-UTF-8 line fails the whole reload, whereas a malformed event is only skipped.
  if (!is_valid_utf8(line)) return Error(std::string(kNotUtf8));
  if (is_blank(line)) return ok_status();
  auto event = parse_event_json(line);
  if (event) {
    events.push_back(std::move(event).value());
  } else {
    diagf("skipping malformed session line: {}", event.error());
  }
  return ok_status();
}

Result<std::vector<Event>> reload(const fs::path& path, bool* last_line_open) {
  auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::move(fd).error();
  std::vector<Event> events;
  // Event lines run to about 100-250 bytes; growing from zero would move
  // every event a dozen times on a full day.
  struct stat st {};
  // For example, a 1 MiB file reserves room for 4096 events.
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) events.reserve(static_cast<size_t>(st.st_size) / 256);
  auto each = [&events](std::string_view line, bool had_line_feed) { return load_line(line, had_line_feed, events); };
  // last_line_open tells whether the final line lacked its LF; it becomes SessionFile's
  // line_open_.
  if (auto s = for_each_line(fd->get(), each, last_line_open); !s) return std::move(s).error();
  return events;
}

}  // namespace

Result<DaySession> open_session(const fs::path& sessions_dir, const LocalDate& day) {
  if (auto st = create_dir_all(sessions_dir); !st) return std::move(st).error();
  fs::path path = sessions_dir / session_file_name(day);
  DaySession session;
  session.day = day;
  bool line_open = false;
  struct stat st {};
  // Reloads only when something exists at the path; a missing file starts an empty session.
  if (::lstat(path.c_str(), &st) == 0) {
    auto events = reload(path, &line_open);
    if (!events) return std::move(events).error();
    session.events = std::move(events).value();
  }
  // Opened after the reload; O_APPEND makes every write land at the end of the file.
  auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return std::move(fd).error();
  session.file = SessionFile(std::move(fd).value(), line_open);
  return session;
}

Status record_event(DaySession& session, Event event) { return session.file.record(std::move(event), session.events); }

size_t retry_held_events(DaySession& session, std::chrono::steady_clock::time_point now) {
  return session.file.retry_held(session.events, now);
}

std::vector<std::string> recent_saved_files(const std::vector<Event>& events) {
  constexpr size_t kMax = 6;
  std::vector<std::string> names;
  // Scans newest first and stops at six distinct names; a linear search over at most six is enough
  // to skip repeats.
  for (auto it = events.rbegin(); it != events.rend() && names.size() < kMax; ++it) {
    const auto* save = std::get_if<FileSave>(&it->kind);
    if (save == nullptr || save->basename.empty()) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == save->basename;
    if (!seen) names.push_back(save->basename);
  }
  return names;
}

}  // namespace corvane
