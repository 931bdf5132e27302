#include "agent/session_store.h"

#include "agent/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::slurp;
using corvane::testing::spit;
using corvane::testing::TempHome;
using namespace std::chrono;

constexpr LocalDate kDay{2025, 3, 1};
const std::string kHash(64, 'a');

UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

Event saved(std::string basename, int minute = 0) {
  return Event{at("2025-03-01T09:00:00Z") + minutes(minute), FileSave{kHash, "docx", std::move(basename)}};
}

std::string line(const Event& e) { return event_json(e) + "\n"; }

// Lines that open_session printed on standard error.
int count_skipped(const std::string& err) {
  int n = 0;
  for (size_t p = 0; (p = err.find("[corvane-agent] skipping malformed session line: ", p)) != std::string::npos; ++p) ++n;
  return n;
}

class SessionStore : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.data_dir() / "sessions"; }
  fs::path file() const { return dir() / "2025-03-01.events.jsonl"; }
  TempHome home_;
};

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
  Event big = saved(long_name + ".pdf", 4);
  const std::string no_basename =
      R"({"timestamp":"2025-03-01T09:05:00Z","kind":{"kind":"file_save","file_hash":")" + kHash +
      R"(","extension":"docx"}})";
  std::string many;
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
  std::string content = line(saved("a.docx")) + "\xff\xfe\n" + line(saved("b.docx"));
  spit(file(), content);
  auto s = open_session(dir(), kDay);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display_chain(), "stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(file()), content);
}

TEST_F(SessionStore, RecordedEventsReloadInOrderWithTheSameBytes) {
  Event a = saved("a.docx"), gap{at("2025-03-01T10:00:00.5Z"),
                                 CoverageGap{at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00.5Z"),
                                             "machine asleep or suspended", {"a.docx"}}};
  {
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
  for (const auto& e : loaded) ASSERT_TRUE(record_event(*again, e).ok());
  EXPECT_EQ(slurp(file()), line(a) + line(gap) + line(a) + line(gap));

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
  ASSERT_TRUE(record_event(*s, b).ok());
  EXPECT_EQ(slurp(file()), line(a) + line(b));
}

TEST_F(SessionStore, AWriteCutShortDropsTheEventAndTheNextLineStandsApart) {
  Event a = saved("a.docx"), b = saved("b.docx"), c = saved("c.docx");
  auto s = open_session(dir(), kDay);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(record_event(*s, a).ok());

  // A file size limit a few bytes past the end cuts the next write short.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = fs::file_size(file()) + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status failed = record_event(*s, b);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_chain(), "File too large");
  EXPECT_EQ(s->events, (std::vector<Event>{a}));
  ASSERT_TRUE(record_event(*s, c).ok());

  ::testing::internal::CaptureStderr();
  auto reloaded = open_session(dir(), kDay);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->events, (std::vector<Event>{a, c}));
  EXPECT_EQ(count_skipped(err), 1);  // the cut-short piece only
}

TEST_F(SessionStore, OpenFailuresAreTheSystemTexts) {
  fs::create_directories(file());  // a folder where the day's file should be
  auto s = open_session(dir(), kDay);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display_chain(), "Is a directory");

  spit(home_.path() / "blocker", "x");
  auto blocked = open_session(home_.path() / "blocker" / "sessions", kDay);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display_chain(), "Not a directory");
}

TEST(RecentSavedFiles, NewestDistinctNamesUpToSix) {
  auto names = [](std::vector<std::string> saves) {
    std::vector<Event> events;
    for (auto& n : saves) events.push_back(saved(n));
    return recent_saved_files(events);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({"a.docx", "b.docx", "a.docx", "c.pdf"}), (V{"c.pdf", "a.docx", "b.docx"}));
  EXPECT_EQ(names({"1", "2", "3", "4", "5", "6", "7", "8"}), (V{"8", "7", "6", "5", "4", "3"}));
  EXPECT_EQ(names({"A.docx", "a.docx"}), (V{"a.docx", "A.docx"}));
  EXPECT_EQ(names({"a.docx", ""}), (V{"a.docx"}));

  std::vector<Event> mixed = {saved("a.docx"), Event{at("2025-03-01T09:00:00Z"), ContentCopied{"x", 3}}};
  EXPECT_EQ(recent_saved_files(mixed), (V{"a.docx"}));
}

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
  std::optional<std::string> saved_tz;
  if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  FixedClock clock(at("2025-03-01T23:30:00Z"));
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(local_today(clock), (LocalDate{2025, 3, 2}));
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(local_today(clock), (LocalDate{2025, 3, 1}));
  if (saved_tz) setenv("TZ", saved_tz->c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(session_file_name(LocalDate{2025, 3, 1}), "2025-03-01.events.jsonl");
}

}  // namespace
}  // namespace corvane
