/*
 * Tests the per-day session store. open_session creates or reloads one day's events file line by
 * line, skipping malformed JSON lines but failing outright on invalid UTF-8, and record_event
 * appends one JSON line per event. When a write is cut short, events are held in memory,
 * retry_held_events writes them at most once a second, and destroying the DaySession writes them
 * or leaves a coverage gap in their place. A FileSizeLimit built on RLIMIT_FSIZE stands in for a
 * full disk, and captured standard error is compared byte for byte. The last tests cover
 * recent_saved_files, local_today under TZ and session_file_name.
 */
#include "agent/session_store.h"

#include "agent/temp_home.h"
#include "base/diag.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::slurp;
using corvane::testing::spit;
using corvane::testing::TempHome;
using namespace std::chrono;

// The fixture's file() name is derived from this day, so every fixture test opens this same day.
constexpr LocalDate kDay{2025, 3, 1};
// One fixed 64-character hash is shared by every saved event, so events differ only in time and
// basename.
const std::string kHash(64, 'a');

UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Builds a FileSave stamped minute minutes after 09:00:00Z; for example, saved("b.docx", 2) is
// stamped 09:02:00Z.
Event saved(std::string basename, int minute = 0) {
  return Event{at("2025-03-01T09:00:00Z") + minutes(minute), FileSave{kHash, "docx", std::move(basename)}};
}

// The exact bytes record_event is expected to append for one event: its JSON and a line feed.
std::string line(const Event& e) { return event_json(e) + "\n"; }

// Lines that open_session printed on standard error.
int count_skipped(const std::string& err) {
  // Counts each occurrence of the skip prefix; p moves one past each match, so a match is counted
  // once and the search goes on.
  int n = 0;
  for (size_t p = 0; (p = err.find("[corvane-agent] skipping malformed session line: ", p)) != std::string::npos; ++p)
    ++n;
  return n;
}

// Each test gets a fresh TempHome, so session files never carry over between tests.
class SessionStore : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.data_dir() / "sessions"; }
  fs::path file() const { return dir() / "2025-03-01.events.jsonl"; }
  TempHome home_;
};

// The umask is fixed to 022 only around the open, so the expected 0644 does not depend on the
// umask the test runner inherits.
TEST_F(SessionStore, FirstStartOfADayCreatesAnEmptyFileUnderTheUmask) {
  mode_t old = umask(022);
  auto s = open_session(dir(), kDay);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->events.empty());
  EXPECT_EQ(s->day, kDay);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SessionStore, ReloadsDamagedAndOddlyEndedFilesAsTheirLinesSay) {
  Event a = saved("a.docx", 1), b = saved("b.docx", 2), c = saved("c.docx", 3);
  std::string long_name(20000, 'x');  // a line several read buffers long
  // The big event's line is far longer than one read buffer, so reading must join several chunks
  // into one line.
  Event big = saved(long_name + ".pdf", 4);
  // This file_save has no basename field; the case below expects it to still load as one event.
  const std::string no_basename = R"({"timestamp":"2025-03-01T09:05:00Z","kind":{"kind":"file_save","file_hash":")" +
                                  kHash + R"(","extension":"docx"}})";
  std::string many;
  // 500 lines of different lengths make buffer boundaries fall in the middle of lines.
  for (int i = 0; i < 500; ++i) many += line(saved(fmt::format("n{}.txt", i), i));
  struct Case {
    const char* name;
    std::string content;
    size_t events;
    int skipped;
  } cases[] = {
      {"valid, garbage and blank lines", line(a) + line(b) + "garbage\n\n" + line(c), 3, 1},
      {"CR LF line ends", event_json(a) + "\r\n" + event_json(b) + "\r\n", 2, 0},
      {"last line without line feed", line(a) + event_json(b), 2, 0},
      {"white space only lines", line(a) + " \t \r\n\u00a0\u3000\n" + line(b), 2, 0},
      {"lines longer than the read buffer", line(a) + line(big) + line(b), 3, 0},
      {"lines across many buffer boundaries", many, 500, 0},
      {"file_save without basename", no_basename + "\n", 1, 0},
      {"JSON that is not an event", line(a) + "{\"timestamp\":1}\n[]\n", 1, 2},
  };
  // Each case overwrites the file and reopens it; stderr is captured so the skipped lines can be
  // counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file(), c.content);
    ::testing::internal::CaptureStderr();
    auto s = open_session(dir(), kDay);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->events.size(), c.events);
    EXPECT_EQ(count_skipped(err), c.skipped) << err;
    EXPECT_EQ(slurp(file()), c.content);  // nothing rewritten
  }
  spit(file(), line(a) + "garbage\n" + line(big) + line(b));
  ::testing::internal::CaptureStderr();
  auto s = open_session(dir(), kDay);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->events, (std::vector<Event>{a, big, b}));
  EXPECT_EQ(err, "[corvane-agent] skipping malformed session line: expected value at line 1 column 1\n");
}

TEST_F(SessionStore, ALineThatIsNotUtf8FailsTheWholeOpen) {
  // The bytes \xff\xfe are not UTF-8; unlike JSON garbage, this fails the whole open, and the file
  // is left as it was.
  std::string content = line(saved("a.docx")) + "\xff\xfe\n" + line(saved("b.docx"));
  spit(file(), content);
  auto s = open_session(dir(), kDay);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display_chain(), "stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(file()), content);
}

TEST_F(SessionStore, RecordedEventsReloadInOrderWithTheSameBytes) {
  // The gap's timestamps carry half a second, so the reload checks that fractional seconds survive
  // the round trip.
  Event a = saved("a.docx"),
        gap{at("2025-03-01T10:00:00.5Z"),
            CoverageGap{
                at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00.5Z"), "machine asleep or suspended", {"a.docx"}}};
  {
    // This first session is destroyed at the end of the block, before the file is read.
    auto s = open_session(dir(), kDay);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(record_event(*s, a).ok());
    ASSERT_TRUE(record_event(*s, gap).ok());
    EXPECT_EQ(s->events, (std::vector<Event>{a, gap}));
  }
  EXPECT_EQ(slurp(file()), line(a) + line(gap));
  auto again = open_session(dir(), kDay);  // a restart on the same day
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->events, (std::vector<Event>{a, gap}));
  std::vector<Event> loaded = again->events;
  // Recording already loaded events appends them again; record_event does no deduplication.
  for (const auto& e : loaded) ASSERT_TRUE(record_event(*again, e).ok());
  EXPECT_EQ(slurp(file()), line(a) + line(gap) + line(a) + line(gap));

  // A different day opens its own file, named from that day, beside the first.
  auto next_day = open_session(dir(), LocalDate{2025, 3, 2});
  ASSERT_TRUE(next_day.ok());
  ASSERT_TRUE(record_event(*next_day, a).ok());
  EXPECT_EQ(slurp(dir() / "2025-03-02.events.jsonl"), line(a));
  EXPECT_EQ(slurp(file()), line(a) + line(gap) + line(a) + line(gap));  // earlier day untouched
}

TEST_F(SessionStore, ANewLineNeverJoinsAnUnterminatedLastLine) {
  Event a = saved("a.docx"), b = saved("b.docx");
  spit(file(), event_json(a));  // edited by hand, no line feed
  auto s = open_session(dir(), kDay);
  ASSERT_TRUE(s.ok());
  // A line feed goes in before b's line, so a keeps its own line.
  ASSERT_TRUE(record_event(*s, b).ok());
  EXPECT_EQ(slurp(file()), line(a) + line(b));
}

// A file-size limit, as a full disk cuts a write short; lifted again when
// the object goes. It holds for every file the process writes, captured
// standard error too.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that writing past the limit makes write fail with "File too large"
  // instead of killing the process. The old handler is kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(signal(SIGXFSZ, SIG_IGN)) {
    // Only the soft limit is lowered; the hard limit stays as read, so the destructor can raise
    // the soft limit back.
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  // The limit goes back first, so no SIGXFSZ can arise once the old handler is restored.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// What a test of held events prints, and the events a reload finds.
struct Reloaded {
  // The events a fresh open_session finds in the file.
  std::vector<Event> events;
  // How many malformed-line messages that open printed.
  int skipped = 0;
};

// Each test starts with an open session whose file already holds the seed line.
class HeldEvents : public SessionStore {
 protected:
  void SetUp() override {
    auto opened = open_session(dir(), kDay);
    ASSERT_TRUE(opened.ok());
    s = std::move(opened).value();
    // A first line long enough that what the tests print fits under a limit
    // at the file's end.
    ASSERT_TRUE(record_event(s, seed).ok());
  }
  // No byte free for the session file.
  FileSizeLimit* full() { return new FileSizeLimit(fs::file_size(file())); }
  // Opens a second session on the same file to see what actually reached the disk, and counts any
  // skipped lines.
  Reloaded reload() {
    ::testing::internal::CaptureStderr();
    auto again = open_session(dir(), kDay);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(again.ok());
    return {again.ok() ? again->events : std::vector<Event>{}, count_skipped(err)};
  }
  // Failed records are printed as "lost: ..." through diagf, so the captured text holds the
  // store's messages and those lines in order.
  std::string record_all(std::initializer_list<Event> events) {
    ::testing::internal::CaptureStderr();
    for (const auto& e : events) {
      Status st = record_event(s, e);
      if (!st) diagf("lost: {}", st.error());
    }
    return ::testing::internal::GetCapturedStderr();
  }
  // Takes an explicit time, because retry_held_events paces itself by its argument; what it prints
  // is kept in retry_said.
  size_t retry(steady_clock::time_point at) {
    ::testing::internal::CaptureStderr();
    size_t n = retry_held_events(s, at);
    retry_said = ::testing::internal::GetCapturedStderr();
    return n;
  }

  const Event seed = saved(std::string(4000, 's') + ".txt");
  DaySession s;
  std::string retry_said;
  // The default steady time; retry times in the tests are offsets from it.
  steady_clock::time_point t0{};
};

TEST_F(HeldEvents, AWriteCutShortLeavesTheFileAsItWasAndTheEventIsWrittenLaterInOrder) {
  Event a = saved("a.docx", 1), b = saved("b.docx", 2), c = saved("c.docx", 3);
  ASSERT_TRUE(record_event(s, a).ok());
  const std::string before = slurp(file());
  std::string said;
  {
    FileSizeLimit limit(before.size() + 10);  // part of b's line would fit
    said = record_all({b, c});
    EXPECT_EQ(slurp(file()), before) << "byte for byte as before";
    // While the limit is still in force, a retry writes nothing and reports 0 events.
    EXPECT_EQ(retry(t0), 0u);
    EXPECT_EQ(slurp(file()), before);
  }
  EXPECT_EQ(said,
            "[corvane-agent] could not write the session file: File too large — holding events to write them once "
            "it can\n");
  // Held events are not in s.events; only events that reached the file are.
  EXPECT_EQ(s.events, (std::vector<Event>{seed, a}));
  EXPECT_EQ(s.file.held(), 2u);
  EXPECT_EQ(retry(t0 + milliseconds(999)), 0u) << "tried again at most once a second";
  // The limit is gone and one second has passed, so both held events are written in their order
  // and 2 is returned.
  EXPECT_EQ(retry(t0 + seconds(1)), 2u);
  EXPECT_EQ(retry_said, "[corvane-agent] session file written again: 2 held event(s) recorded\n");
  EXPECT_EQ(s.events, (std::vector<Event>{seed, a, b, c}));
  // Exactly one line per event, in record order, with no partial b line left from the cut-short
  // write.
  EXPECT_EQ(slurp(file()), line(seed) + line(a) + line(b) + line(c));
  Reloaded r = reload();
  EXPECT_EQ(r.events, s.events);
  EXPECT_EQ(r.skipped, 0) << "no torn line";
}

// Past its bounds the hold keeps its oldest events and one gap stands for
// the rest: no receipt claims continuous coverage over a lost event.
TEST_F(HeldEvents, EventsLostPastTheBoundsAreCoveredByOneGapOverTheirSpan) {
  // Reopens the day's file for appending, to replace the session's writer with one whose hold
  // bound is two events.
  auto fd = open_file(file(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd.ok());
  s.file = SessionFile(std::move(fd).value(), false, HeldBounds{2, 1 << 20});
  Event a = saved("a.docx", 1), b = saved("b.docx", 2), c = saved("c.docx", 3), d = saved("d.docx", 4),
        e = saved("e.docx", 5);
  std::string said;
  {
    std::unique_ptr<FileSizeLimit> limit(full());
    // Trace: a is held, with the first message; b fills the bound of two, with the second message;
    // c, d and e are lost, each giving a "lost" line from record_all.
    said = record_all({a, b, c, d, e});
  }
  EXPECT_EQ(said,
            "[corvane-agent] could not write the session file: File too large — holding events to write them once "
            "it can\n"
            "[corvane-agent] could not write the session file: File too large — 2 event(s) held, further ones are "
            "lost until it can be written and a coverage gap stands in their place\n"
            "[corvane-agent] lost: events could not be recorded: File too large\n"
            "[corvane-agent] lost: events could not be recorded: File too large\n"
            "[corvane-agent] lost: events could not be recorded: File too large\n");
  // The retry writes 3 lines: a, b and one gap for c, d and e.
  EXPECT_EQ(retry(t0), 3u);
  EXPECT_EQ(retry_said,
            "[corvane-agent] session file written again: 3 held event(s) recorded, 3 lost and covered by a coverage "
            "gap\n");
  // The gap spans c (minute 3) to e (minute 5), so c plus 2 minutes. It is stamped with its end
  // and lists no basenames.
  Event gap{c.timestamp + minutes(2),
            CoverageGap{c.timestamp, c.timestamp + minutes(2), "events could not be recorded: File too large", {}}};
  EXPECT_EQ(s.events, (std::vector<Event>{seed, a, b, gap}));
  EXPECT_EQ(reload().events, s.events);
  Event f = saved("f.docx", 6);
  // After the gap, recording goes on normally and the reload shows f after it.
  ASSERT_TRUE(record_event(s, f).ok());
  EXPECT_EQ(reload().events, (std::vector<Event>{seed, a, b, gap, f}));
}

TEST_F(HeldEvents, HeldEventsAreWrittenOrCoveredWhenTheSessionEnds) {
  Event a = saved("a.docx", 1), b = saved("b.docx", 2);
  struct Case {
    const char* name;
    // true: the limit is lifted while events are still held and before the session is destroyed.
    bool space_back;  // before the session ends
    std::vector<Event> after;
    std::string said;
  } cases[] = {
      {"space back before the end",
       true,
       {seed, a, b},
       "[corvane-agent] session file written again: 2 held event(s) recorded\n"},
      {"still full at the end",
       false,
       {seed},
       "[corvane-agent] 2 event(s) from 2025-03-01T09:01:00Z to 2025-03-01T09:02:00Z could not be recorded: File too "
       "large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over: the session is released, the file removed, and SetUp writes only the
    // seed again.
    s = DaySession{};
    fs::remove(file());
    SetUp();
    // The limit equals the file's current size, so not even one more byte fits.
    std::unique_ptr<FileSizeLimit> limit(full());
    record_all({a, b});
    if (c.space_back) limit.reset();
    ::testing::internal::CaptureStderr();
    s = DaySession{};  // released, as at rollover and at Quit
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    // The limit is lifted before the reload, so the reload and its stderr capture are not cut
    // short.
    limit.reset();
    EXPECT_EQ(reload().events, c.after);
  }
  // Ending with room for one line but not for all: the gap goes in.
  s = DaySession{};
  fs::remove(file());
  SetUp();
  // big is recorded first but is stamped minute 3, later than a at minute 1.
  Event big = saved(std::string(300000, 'x') + ".pdf", 3);
  {
    std::unique_ptr<FileSizeLimit> limit(full());
    record_all({big, a});
  }
  FileSizeLimit room(fs::file_size(file()) + 60000);  // the held lines need more, the gap's fits
  ::testing::internal::CaptureStderr();
  // At destruction the two held lines do not fit but one gap line does. The gap runs from the
  // earliest held time (a, 09:01) to the latest (big, 09:03), not in record order.
  s = DaySession{};
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] 2 held event(s) could not be recorded: a coverage gap from 2025-03-01T09:01:00Z to "
            "2025-03-01T09:03:00Z stands in their place\n");
  // The gap is stamped with its end time, and its basenames are empty, matching the printed span.
  Event gap{big.timestamp, CoverageGap{a.timestamp, big.timestamp, "events could not be recorded: File too large", {}}};
  EXPECT_EQ(reload().events, (std::vector<Event>{seed, gap}));
}

TEST_F(SessionStore, OpenFailuresAreTheSystemTexts) {
  // Opening fails with the bare system text, with no added context.
  fs::create_directories(file());  // a folder where the day's file should be
  auto s = open_session(dir(), kDay);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display_chain(), "Is a directory");

  // A plain file in the path means the sessions folder cannot be created beneath it.
  spit(home_.path() / "blocker", "x");
  auto blocked = open_session(home_.path() / "blocker" / "sessions", kDay);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display_chain(), "Not a directory");
}

// recent_saved_files lists newest first, keeps one entry per exact name and at most six, drops
// empty names and ignores events that are not saves.
TEST(RecentSavedFiles, NewestDistinctNamesUpToSix) {
  auto names = [](std::vector<std::string> saves) {
    std::vector<Event> events;
    for (auto& n : saves) events.push_back(saved(n));
    return recent_saved_files(events);
  };
  using V = std::vector<std::string>;
  // Trace: the later a.docx wins, so the order is c.pdf, a.docx, b.docx, and the earlier a.docx is
  // dropped.
  EXPECT_EQ(names({"a.docx", "b.docx", "a.docx", "c.pdf"}), (V{"c.pdf", "a.docx", "b.docx"}));
  // Of eight names, only the newest six (8 down to 3) are kept.
  EXPECT_EQ(names({"1", "2", "3", "4", "5", "6", "7", "8"}), (V{"8", "7", "6", "5", "4", "3"}));
  // Names differing only in case are kept apart.
  EXPECT_EQ(names({"A.docx", "a.docx"}), (V{"a.docx", "A.docx"}));
  EXPECT_EQ(names({"a.docx", ""}), (V{"a.docx"}));

  std::vector<Event> mixed = {saved("a.docx"), Event{at("2025-03-01T09:00:00Z"), ContentCopied{"x", 3}}};
  EXPECT_EQ(recent_saved_files(mixed), (V{"a.docx"}));
}

// Its UTC time never moves, the monotonic time is zero and sleeping returns at once, so
// local_today depends only on the fixed instant.
class FixedClock : public Clock {
 public:
  explicit FixedClock(UtcTime t) : t_(t) {}
  UtcTime now_utc() override { return t_; }
  steady_clock::time_point now_monotonic() override { return {}; }
  void sleep_for(nanoseconds) override {}

 private:
  UtcTime t_;
};

TEST(LocalToday, FollowsTheTimeZoneInTz) {
  // The runner's TZ is saved and restored afterwards, so later tests see the zone they started
  // with.
  std::optional<std::string> saved_tz;
  if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  // 23:30Z is 00:30 of the next day in Berlin (UTC+1) and 18:30 of the same day in New York
  // (UTC−5).
  FixedClock clock(at("2025-03-01T23:30:00Z"));
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(local_today(clock), (LocalDate{2025, 3, 2}));
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(local_today(clock), (LocalDate{2025, 3, 1}));
  if (saved_tz)
    setenv("TZ", saved_tz->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // The file name is the day in YYYY-MM-DD form followed by .events.jsonl.
  EXPECT_EQ(session_file_name(LocalDate{2025, 3, 1}), "2025-03-01.events.jsonl");
}

}  // namespace
}  // namespace corvane
