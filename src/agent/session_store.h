// The day session store: the local day's events in memory and in the
// append-only session file "<sessions>/YYYY-MM-DD.events.jsonl".
//
// Main thread only. Session files are only ever appended to.
#pragma once

#include "agent/data_paths.h"
#include "base/datetime.h"
#include "base/error.h"
#include "base/failure_note.h"
#include "platform/clock.h"
#include "receipts/event.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The local calendar date of clock's current UTC time (TZ honoured). Reads
// the clock on every call.
LocalDate local_today(Clock& clock = system_clock());

// "YYYY-MM-DD.events.jsonl".
std::string session_file_name(const LocalDate& day);

// Events that could not be written are held, in order, and written once
// the file takes them again: at most this many, or this many bytes of
// their lines. Past that, events are lost, and one CoverageGap over their
// span ("events could not be recorded: {error}") stands in their place.
inline constexpr size_t kMaxHeldEvents = 10000;
inline constexpr size_t kMaxHeldBytes = size_t{16} << 20;
struct HeldBounds {
  size_t events = kMaxHeldEvents;
  size_t bytes = kMaxHeldBytes;
};
// Held events are tried again at most this often.
inline constexpr std::chrono::seconds kHeldRetrySpacing{1};
inline constexpr std::string_view kReasonNotRecorded = "events could not be recorded";

// A session file open for appending, and the events waiting to go into it.
// Every write lands whole or not at all: one cut short (a full disk, a
// file-size limit) is truncated back. It remembers whether the file's last
// line lacks its line feed (a file edited by hand), so that the next line is
// started on a line of its own instead of joining it.
class SessionFile {
 public:
  SessionFile() = default;
  SessionFile(UniqueFd fd, bool line_open, HeldBounds bounds = {})
      : fd_(std::move(fd)), line_open_(line_open), bounds_(bounds) {}
  SessionFile(SessionFile&& o) noexcept;
  // Ends this file first (as the destructor does), then takes o's.
  SessionFile& operator=(SessionFile&& o) noexcept;
  // Ends the file: held events are written when it takes them, else one
  // CoverageGap over them is, else their loss is said; then it is synced.
  ~SessionFile();

  // Writes event's line after the held ones (which go first) and appends
  // every event that reaches the file to `written`, in file order. A line
  // that cannot be written is held (the first of a run of failures is said);
  // past the bounds the event is lost into a CoverageGap (said once).
  // Result: ok when the event is in the file or held; for a lost one
  // "events could not be recorded: {error}".
  Status record(Event event, std::vector<Event>& written);
  // Tries the held events again, when kHeldRetrySpacing has passed since the
  // last try (now: the monotonic clock). Result: how many reached the file.
  size_t retry_held(std::vector<Event>& written, std::chrono::steady_clock::time_point now);
  size_t held() const { return held_.size(); }
  // One fdatasync when lines were written since the last one, so a power cut
  // costs at most what came since; a failure is said once.
  void sync();
  int fd() const { return fd_.get(); }

 private:
  struct Held {
    Event event;
    std::string line;  // with its line feed
    size_t lost = 0;   // > 0: a CoverageGap standing for this many lost events
  };
  Status write_text(std::string_view text);
  Status hold(Event event, std::string line);
  void lose(const Event& event);
  size_t write_held(std::vector<Event>& written);
  void finish();

  UniqueFd fd_;
  bool line_open_ = false;
  HeldBounds bounds_;
  bool unsynced_ = false;
  std::deque<Held> held_;
  size_t held_bytes_ = 0;
  size_t lost_ = 0;    // events lost in this run of failures
  std::string error_;  // the last write error's text
  std::optional<std::chrono::steady_clock::time_point> last_try_;
  FailureNote sync_failure_;
};

struct DaySession {
  std::vector<Event> events;  // file order, then recording order
  LocalDate day;
  SessionFile file;
};

// Creates sessions_dir (with parents), reloads the day's file when it exists
// and opens it for appending (created with mode 0666 when missing); a
// symbolic link in the file's place is refused ("{path} is not a regular
// file"), never written through.
// Reload: lines end at LF (a CR before it is dropped); a last line without
// LF counts; blank lines are skipped; a line that is not an event prints
// "[corvane-agent] skipping malformed session line: {}" and is skipped.
// Errors, with no added context: the system's text of a failing file
// operation; "stream did not contain valid UTF-8" for a line that is not
// UTF-8 (the whole open fails then).
Result<DaySession> open_session(const std::filesystem::path& sessions_dir, const LocalDate& day);

// Appends event's compact JSON and a line feed in one write, then adds the
// event to session.events; memory and file agree on every event. When the
// file cannot take it, the event is held and goes to file and memory later,
// in order (SessionFile::record): the result is ok then. Error: the event
// was lost past the holding bounds ("events could not be recorded: {}").
Status record_event(DaySession& session, Event event);
// The held events, tried again (SessionFile::retry_held) into the session.
// Result: how many were recorded.
size_t retry_held_events(DaySession& session, std::chrono::steady_clock::time_point now);

// Basenames of the most recent FileSave events, newest first, distinct
// (byte-exact), non-empty, at most six.
std::vector<std::string> recent_saved_files(const std::vector<Event>& events);

}  // namespace corvane
