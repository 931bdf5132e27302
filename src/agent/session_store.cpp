#include "agent/session_store.h"

#include "base/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

namespace fs = std::filesystem;

LocalDate local_today(Clock& clock) { return local_date_of(clock.now_utc()); }

std::string session_file_name(const LocalDate& day) { return format_date(day) + ".events.jsonl"; }

Status SessionFile::append_line(std::string& text) {
  if (line_open_) text.insert(text.begin(), '\n');
  size_t written = 0;
  Status st = write_all(fd_.get(), text, &written);
  if (written > 0) line_open_ = text[written - 1] != '\n';
  return st;
}

namespace {

// One line of a session file, line feed removed.
Status load_line(std::string_view line, bool had_line_feed, std::vector<Event>& events) {
  if (had_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  std::vector<Event> events;
  // Event lines run to about 100-250 bytes; growing from zero would move
  // every event a dozen times on a full day.
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) events.reserve(static_cast<size_t>(st.st_size) / 256);
  auto each = [&events](std::string_view line, bool had_line_feed) { return load_line(line, had_line_feed, events); };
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
  if (::stat(path.c_str(), &st) == 0) {
    auto events = reload(path, &line_open);
    if (!events) return std::move(events).error();
    session.events = std::move(events).value();
  }
  auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return std::move(fd).error();
  session.file = SessionFile(std::move(fd).value(), line_open);
  return session;
}

Status record_event(DaySession& session, Event event) {
  std::string line;
  line.reserve(128);
  write_event_json(event, line);
  line += '\n';
  if (auto st = session.file.append_line(line); !st) return st;
  session.events.push_back(std::move(event));
  return ok_status();
}

std::vector<std::string> recent_saved_files(const std::vector<Event>& events) {
  constexpr size_t kMax = 6;
  std::vector<std::string> names;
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
