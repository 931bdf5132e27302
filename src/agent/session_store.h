// The day session store: the local day's events in memory and in the
// append-only session file "<sessions>/YYYY-MM-DD.events.jsonl".
//
// Main thread only. Session files are only ever appended to.
#pragma once

#include "agent/data_paths.h"
#include "base/datetime.h"
#include "platform/clock.h"
#include "base/error.h"
#include "receipts/event.h"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// The local calendar date of clock's current UTC time (TZ honoured). Reads
// the clock on every call.
LocalDate local_today(Clock& clock = system_clock());

// "YYYY-MM-DD.events.jsonl".
std::string session_file_name(const LocalDate& day);

// A session file open for appending. It remembers whether the file's last
// line lacks its line feed (a file edited by hand, or a write cut short), so
// that the next line is started on a line of its own instead of joining it.
class SessionFile {
 public:
  SessionFile() = default;
  SessionFile(UniqueFd fd, bool line_open) : fd_(std::move(fd)), line_open_(line_open) {}

  // Appends text (which ends in a line feed) in one write, preceded by a
  // line feed when the last line is open. Error: the system's text.
  Status append_line(std::string& text);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool line_open_ = false;
};

struct DaySession {
  std::vector<Event> events;  // file order, then recording order
  LocalDate day;
  SessionFile file;
};

// Creates sessions_dir (with parents), reloads the day's file when it exists
// and opens it for appending (created with mode 0666 when missing).
// Reload: lines end at LF (a CR before it is dropped); a last line without
// LF counts; blank lines are skipped; a line that is not an event prints
// "[corvane-agent] skipping malformed session line: {}" and is skipped.
// Errors, with no added context: the system's text of a failing file
// operation; "stream did not contain valid UTF-8" for a line that is not
// UTF-8 (the whole open fails then).
Result<DaySession> open_session(const std::filesystem::path& sessions_dir, const LocalDate& day);

// Appends event's compact JSON and a line feed in one write, then adds the
// event to session.events. On error (the system's text) the event is
// dropped: it is not in memory and not a complete line of the file.
Status record_event(DaySession& session, Event event);

// Basenames of the most recent FileSave events, newest first, distinct
// (byte-exact), non-empty, at most six.
std::vector<std::string> recent_saved_files(const std::vector<Event>& events);

}  // namespace corvane
