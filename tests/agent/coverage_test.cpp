/*
 * Tests for the agent's coverage tracking. A heartbeat file in the data folder records the last
 * moment the agent was known to be running, and startup_gap_check and heartbeat_step turn long
 * silences into CoverageGap events in the day's session. The Coverage fixture opens a session for
 * one fixed day in a temporary home. It drives heartbeat_step with a hand-advanced monotonic
 * clock, so sleep and busy time can be told apart without waiting. The remaining tests cover the
 * file snapshot: hashing with hash_file, finding files whose digest still matches, loading and
 * saving the snapshot JSON, and coalescing its writes through SnapshotWrites. Stderr is captured
 * throughout because gaps and failures are reported there as single lines.
 */
#include "agent/coverage.h"

#include "agent/file_snapshot.h"
#include "agent/temp_home.h"
#include "base/crypto.h"
#include "base/named_thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::slurp;
using corvane::testing::spit;
using corvane::testing::TempHome;
using namespace std::chrono;

// Parses RFC 3339 text and dereferences the result unchecked, so only well-formed literals may be
// passed.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

const UtcTime kStart = at("2026-03-02T09:15:07.250Z");

class Coverage : public ::testing::Test {
 protected:
  // Each test starts with the data folder created and a session opened for kStart's day; a failed
  // open stops the test before session_ is used.
  void SetUp() override {
    fs::create_directories(data());
    auto s = open_session(data() / "sessions", LocalDate{2026, 3, 2});
    ASSERT_TRUE(s.ok());
    session_ = std::move(s).value();
  }
  fs::path data() const { return home_.data_dir(); }
  fs::path alive() const { return data() / "coverage_alive"; }
  // Collects only the CoverageGap events, in session order, skipping any other event kinds.
  std::vector<CoverageGap> gaps() const {
    std::vector<CoverageGap> out;
    for (const auto& e : session_.events)
      if (auto g = std::get_if<CoverageGap>(&e.kind)) out.push_back(*g);
    return out;
  }
  // A session whose every write fails ("Bad file descriptor").
  void break_session() {
    // Opening the day's events file read-only makes every later write through the session fail
    // with EBADF, which is how the held-events path is reached.
    auto fd = open_file(data() / "sessions" / "2026-03-02.events.jsonl", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    session_.file = SessionFile(std::move(fd).value(), false);
  }

  // One heartbeat step, the loop having been awake for `awake` of the time
  // since the previous step (0: the machine slept through all of it).
  bool beat(UtcTime& last, UtcTime now, seconds awake = seconds(0)) {
    // mono_ stands in for the steady clock and advances only by the awake time, so wall time minus
    // monotonic time is the time spent asleep.
    mono_ += awake;
    return heartbeat_step(data(), {}, session_, last, now, mono_last_, mono_, note_);
  }

  TempHome home_;
  DaySession session_;
  // Kept across calls so a run of write failures can be reported once, as the failure tests check.
  FailureNote note_;
  // Starts empty, so the first heartbeat step has no monotonic reference to compare against.
  std::optional<steady_clock::time_point> mono_last_;
  steady_clock::time_point mono_{};
};

TEST_F(Coverage, HeartbeatFileRoundTripsAndRejectsAnythingButOneDateTime) {
  ASSERT_TRUE(touch_coverage_alive(data(), kStart).ok());
  // Written with a +00:00 offset and milliseconds, so 07.250 reads back as exactly kStart.
  EXPECT_EQ(slurp(alive()), "2026-03-02T09:15:07.250+00:00");
  EXPECT_EQ(read_coverage_alive(data()), kStart);

  // Reads accept other offsets, lowercase t and z, a space separator and surrounding whitespace.
  // They reject date-only text, trailing words, offsets without a colon, zone names, a byte that
  // is not valid UTF-8 and an empty file.
  struct Case {
    const char* content;
    std::optional<UtcTime> read;
  } cases[] = {
      {" 2026-03-02T09:15:07+01:00 \n", at("2026-03-02T08:15:07Z")},
      {"2026-03-02t09:15:07z", at("2026-03-02T09:15:07Z")},
      {"2026-03-02 09:15:07.5-02:30", at("2026-03-02T11:45:07.5Z")},
      {"2026-03-02", std::nullopt},
      {"2026-03-02T09:15:07Z extra", std::nullopt},
      {"2026-03-02T09:15:07+0100", std::nullopt},
      {"2026-03-02T09:15:07 UTC", std::nullopt},
      {"\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    spit(alive(), c.content);
    EXPECT_EQ(read_coverage_alive(data()), c.read) << c.content;
  }
  // A missing file reads as no heartbeat, not as an error.
  fs::remove(alive());
  EXPECT_EQ(read_coverage_alive(data()), std::nullopt);
}

// The age is measured from the heartbeat to kStart: 180.9 s gives no gap and 181 s does, so only
// whole seconds past 180 count. Minutes are rounded down, so 239 s prints ~3 min and 3600 s prints
// ~60 min.
TEST_F(Coverage, StartupGapOnlyFrom181WholeSeconds) {
  struct Case {
    std::optional<duration<double>> age;  // of the heartbeat at start-up; none: no file
    const char* line;                     // nullptr: no gap
  } cases[] = {
      {std::nullopt, nullptr},
      {seconds(180), nullptr},
      {duration<double>(180.9), nullptr},
      {seconds(-500), nullptr},  // heartbeat in the future
      {seconds(181), "[corvane-agent] coverage gap on startup: ~3 min not monitored\n"},
      {seconds(239), "[corvane-agent] coverage gap on startup: ~3 min not monitored\n"},
      {seconds(3600), "[corvane-agent] coverage gap on startup: ~60 min not monitored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age ? c.age->count() : -1);
    session_.events.clear();
    fs::remove(alive());
    // In the no-file case beat is just kStart, and it is unused because nothing is written.
    UtcTime beat = kStart - (c.age ? duration_cast<nanoseconds>(*c.age) : nanoseconds(0));
    if (c.age) {
      ASSERT_TRUE(touch_coverage_alive(data(), beat).ok());
    }
    ::testing::internal::CaptureStderr();
    startup_gap_check(data(), {}, session_, kStart, note_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line ? c.line : "");
    // Even when no gap is recorded the heartbeat is moved to start-up time, so the next check
    // measures from now.
    EXPECT_EQ(read_coverage_alive(data()), kStart);  // rewritten in every case
    if (c.line) {
      ASSERT_EQ(session_.events.size(), 1u);
      EXPECT_EQ(session_.events[0].timestamp, kStart);
      // The gap runs from the old heartbeat to start-up and lists no unchanged files, because the
      // snapshot passed is empty.
      EXPECT_EQ(gaps()[0], (CoverageGap{beat, kStart, "Corvane was not running", {}}));
    } else {
      EXPECT_TRUE(session_.events.empty());
    }
  }
}

TEST_F(Coverage, AStartupGapNamesTheUnchangedFilesAndIsHeldWhenTheFileCannotTakeIt) {
  fs::path doc = home_.path() / "Documents" / "Brief.docx";
  spit(doc, "content");
  // The snapshot holds the document's current digest, so the document counts as unchanged when the
  // gap is checked.
  FileSnapshot snapshot{{doc.string(), hash_file(doc)->hex}};
  ASSERT_TRUE(touch_coverage_alive(data(), kStart - hours(2)).ok());
  ::testing::internal::CaptureStderr();
  startup_gap_check(data(), snapshot, session_, kStart, note_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(gaps().size(), 1u);
  EXPECT_EQ(gaps()[0].unchanged_files, std::vector<std::string>{"Brief.docx"});

  // On this second pass the gap cannot be written. One line says the write failed and events are
  // held, the gap line still prints, and the event leaves session_.events to be counted by
  // session_.file.held() instead.
  break_session();
  session_.events.clear();
  ASSERT_TRUE(touch_coverage_alive(data(), kStart - hours(2)).ok());
  ::testing::internal::CaptureStderr();
  startup_gap_check(data(), snapshot, session_, kStart, note_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] could not write the session file: Bad file descriptor — holding events to write them "
            "once it can\n"
            "[corvane-agent] coverage gap on startup: ~120 min not monitored\n");
  EXPECT_TRUE(session_.events.empty()) << "in memory once it is in the file";
  EXPECT_EQ(session_.file.held(), 1u);
  EXPECT_EQ(read_coverage_alive(data()), kStart);
}

TEST_F(Coverage, HeartbeatStepEverySixtySecondsAndOneGapPerSuspension) {
  UtcTime last = kStart;
  ASSERT_TRUE(touch_coverage_alive(data(), kStart).ok());
  ::testing::internal::CaptureStderr();
  // With 60 s spacing, 59.9 s after kStart is too soon to write. A clock set back is ignored
  // without moving last.
  EXPECT_FALSE(beat(last, kStart + milliseconds(59900)));
  EXPECT_EQ(last, kStart);
  EXPECT_EQ(read_coverage_alive(data()), kStart);
  EXPECT_FALSE(beat(last, kStart - seconds(1000)));  // clock moved back
  EXPECT_EQ(last, kStart);

  UtcTime t60 = kStart + seconds(60);
  EXPECT_FALSE(beat(last, t60));
  EXPECT_EQ(last, t60);
  EXPECT_EQ(read_coverage_alive(data()), t60);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // After 200 s of silence with no awake time, one gap runs from the last heartbeat t60 to woke,
  // is stamped at woke and printed as ~3 min. The steps 250 ms and 60 s later add none.
  UtcTime woke = t60 + seconds(200);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(beat(last, woke));
  EXPECT_FALSE(beat(last, woke + milliseconds(250)));
  EXPECT_FALSE(beat(last, woke + seconds(60)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] coverage gap (suspension): ~3 min\n");
  ASSERT_EQ(gaps().size(), 1u);
  EXPECT_EQ(gaps()[0], (CoverageGap{t60, woke, "machine asleep or suspended", {}}));
  EXPECT_EQ(session_.events[0].timestamp, woke);
  // last follows only the steps that wrote: woke, then woke + 60 s, because the 250 ms step was
  // too soon.
  EXPECT_EQ(last, woke + seconds(60));
}

// The monotonic clock stands still while the machine sleeps; a loop kept
// busy past its heartbeat was awake, and that time is no suspension.
TEST_F(Coverage, ABusyLoopIsNotASuspension) {
  // Asleep time is silence minus awake. 200, 121 and 300 s asleep give a gap while 0, 0 and 120 s
  // do not, so these cases put the line between 120 s and 121 s.
  struct Case {
    const char* name;
    int silence, awake;  // seconds since the last heartbeat, of which the loop was awake
    bool gap;
  } cases[] = {
      {"asleep", 200, 0, true},
      {"awake one spacing, then asleep", 181, 60, true},
      {"busy for ten minutes", 600, 600, false},
      {"busy just past the threshold", 190, 190, false},
      {"busy 70 s, then asleep 300 s", 370, 70, true},
      {"busy 130 s, then asleep 120 s", 250, 130, false},
  };
  UtcTime last = kStart;
  // Gives no gap; it only gives the later steps a monotonic starting point.
  ASSERT_FALSE(beat(last, kStart));  // the monotonic clock starts counting here
  for (const auto& c : cases) {
    const size_t before = gaps().size();
    // Each case measures from where the previous one left last, since every step moves it.
    const UtcTime now = last + seconds(c.silence);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(beat(last, now, seconds(c.awake)), c.gap) << c.name;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gaps().size(), before + (c.gap ? 1 : 0)) << c.name;
    EXPECT_EQ(last, now) << c.name << ": the heartbeat moves on either way";
    EXPECT_EQ(read_coverage_alive(data()), now) << c.name;
  }
}

// The heartbeat moves on while a failed write is said once, and once more
// after it worked in between.
TEST_F(Coverage, AFailedHeartbeatWriteIsSaidOncePerRunOfFailures) {
  // A folder with the temporary's name makes each heartbeat write fail with EEXIST.
  const fs::path blocker = data() / "coverage_alive.tmp";  // a folder where the temporary goes
  UtcTime last = kStart;
  ::testing::internal::CaptureStderr();
  fs::create_directory(blocker);
  // The first failure is printed; the second, at 120 s, is only counted, and last still moves on.
  EXPECT_FALSE(beat(last, kStart + seconds(60)));
  EXPECT_FALSE(beat(last, kStart + seconds(120)));
  EXPECT_EQ(last, kStart + seconds(120));
  fs::remove(blocker);
  // With the blocker gone the write works, and the run of two failures is summed up in one line.
  EXPECT_FALSE(beat(last, kStart + seconds(180)));
  EXPECT_EQ(read_coverage_alive(data()), kStart + seconds(180));
  fs::create_directory(blocker);
  // A new failure after a success starts a new run and is printed again.
  EXPECT_FALSE(beat(last, kStart + seconds(240)));
  const std::string failure = "[corvane-agent] could not write " + alive().string() + ": File exists";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            failure + "\n" + failure + " — 2 times in a row, then it worked again\n" + failure + "\n");
}

TEST(FileSnapshot, UnchangedFilesAreTheUntouchedOnesWithDuplicateNamesKept) {
  TempHome home;
  auto file = [&](const std::string& rel) {
    fs::path p = home.path() / rel;
    spit(p, "original " + rel);
    return p;
  };
  fs::path untouched = file("Documents/Brief.docx"), edited = file("Documents/Memo.docx"),
           deleted = file("Desktop/Old.pdf"), twin = file("Desktop/Brief.docx"), piped = file("Desktop/Pipe.txt");
  FileSnapshot snapshot;
  // Digests are taken while all five files hold their original text; the edit, deletion and FIFO
  // come after.
  for (const auto& p : {untouched, edited, deleted, twin, piped}) snapshot[p.string()] = hash_file(p)->hex;
  spit(edited, "changed");
  fs::remove(deleted);
  // A FIFO in a saved file's place is passed over, not waited on.
  fs::remove(piped);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  // Only the two Brief.docx files still match, and both appear because names are base names. The
  // edited, deleted and FIFO entries drop out without the FIFO's open blocking the call.
  EXPECT_EQ(find_unchanged_files(snapshot), (std::vector<std::string>{"Brief.docx", "Brief.docx"}));
}

TEST(FileSnapshot, LoadsOnlyAnObjectOfStrings) {
  TempHome home;
  fs::path data = home.data_dir(), file = data / "file_snapshot.json";
  fs::create_directories(data);
  EXPECT_TRUE(load_file_snapshot(data).empty());  // missing
  // Each of these yields an empty snapshot: empty or blank text, a non-object, a non-string value,
  // trailing content, truncated JSON, plain text and a key that is not valid UTF-8.
  for (const char* bad :
       {"", "   ", "[]", "\"x\"", "{\"a\":1}", "{\"a\":\"x\"} {}", "{\"a\":\"x\"", "not json", "{\"\xff\":\"x\"}"}) {
    spit(file, bad);
    EXPECT_TRUE(load_file_snapshot(data).empty()) << bad;
  }
  // A repeated key keeps its last value, so /a maps to 3.
  spit(file, " {\"/a\":\"1\",\"/b\":\"2\",\"/a\":\"3\"}\n");
  EXPECT_EQ(load_file_snapshot(data), (FileSnapshot{{"/a", "3"}, {"/b", "2"}}));
}

TEST(FileSnapshot, ASnapshotPastItsReadLimitIsSaidAtStart) {
  TempHome home;
  fs::path data = home.data_dir(), file = data / "file_snapshot.json";
  fs::create_directories(data);
  spit(file, "{}");
  // 256 << 20 is 268435456, the limit named in the message, and one byte more is refused unread.
  fs::resize_file(file, (size_t{256} << 20) + 1);  // sparse: no disk space taken
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_file_snapshot(data).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] " + file.string() +
                " is larger than 268435456 bytes — not read; the file snapshot "
                "starts empty\n");
}

TEST(FileSnapshot, AFailedWriteIsSaidOnceAndTriedAgain) {
  TempHome home;
  fs::path data = home.data_dir(), file = data / "file_snapshot.json", blocker = data / "file_snapshot.json.tmp";
  fs::create_directories(blocker);  // where the temporary goes: every write fails
  FileSnapshot snapshot{{"/Docs/a.docx", std::string(64, 'a')}};
  SnapshotWrites writes;
  steady_clock::time_point t{};
  ::testing::internal::CaptureStderr();
  // Reported like the heartbeat. The write at t fails and is printed, and the retry at t + 1 s
  // fails silently and leaves the change pending. The write at t + 2 s succeeds and sums up the
  // run, and flush after a new failure prints it again.
  writes.changed();
  writes.write_if_due(data, snapshot, t);
  writes.write_if_due(data, snapshot, t + seconds(1));
  EXPECT_TRUE(writes.pending()) << "kept for the next try";
  fs::remove(blocker);
  writes.write_if_due(data, snapshot, t + seconds(2));
  EXPECT_FALSE(writes.pending());
  EXPECT_EQ(load_file_snapshot(data), snapshot);
  fs::create_directories(blocker);
  writes.changed();
  writes.flush(data, snapshot);
  const std::string failure = "[corvane-agent] could not write " + file.string() + ": File exists";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            failure + "\n" + failure + " — 2 times in a row, then it worked again\n" + failure + "\n");
}

TEST(FileSnapshot, ASaveReplacesTheFileWithTheEntriesOfThisRun) {
  TempHome home;
  fs::path data = home.data_dir(), file = data / "file_snapshot.json";
  // A corrupt file loads as empty, and the first save replaces it outright with only this run's
  // entry.
  spit(file, "corrupt");
  FileSnapshot snapshot = load_file_snapshot(data);
  const std::string h1(64, '1'), h2(64, '2');
  set_file_snapshot_entry(snapshot, "/Docs/\"q\".docx", h1);
  ASSERT_TRUE(write_file_snapshot(data, snapshot).ok());
  // The quote in the path is escaped with a backslash in the JSON key.
  EXPECT_EQ(slurp(file), "{\"/Docs/\\\"q\\\".docx\":\"" + h1 + "\"}");
  set_file_snapshot_entry(snapshot, "/Docs/\"q\".docx", h2);
  set_file_snapshot_entry(snapshot, "/Docs/bad\xff.txt", h1);
  ASSERT_TRUE(write_file_snapshot(data, snapshot).ok());
  // The 0xFF byte in the second path has become U+FFFD in the map itself, so the snapshot loaded
  // back compares equal.
  EXPECT_EQ(snapshot, (FileSnapshot{{"/Docs/\"q\".docx", h2}, {"/Docs/bad\uFFFD.txt", h1}}));
  EXPECT_EQ(load_file_snapshot(data), snapshot);
}

// A burst of saves must not rewrite the whole file once per save.
TEST(FileSnapshot, WritesAreCoalescedToOneASecond) {
  TempHome home;
  fs::path data = home.data_dir(), file = data / "file_snapshot.json";
  fs::create_directories(data);
  FileSnapshot snapshot;
  SnapshotWrites writes;
  steady_clock::time_point t{};
  auto save = [&](const std::string& path) {
    set_file_snapshot_entry(snapshot, path, std::string(64, 'a'));
    writes.changed();
    writes.write_if_due(data, snapshot, t);
    return load_file_snapshot(data).size();
  };
  // The first change at t = 0 is written at once. The changes at 400 ms and 999 ms stay pending
  // because a second has not yet passed since that write.
  EXPECT_EQ(save("/first"), 1u) << "the first change is written at once";
  t += milliseconds(400);
  EXPECT_EQ(save("/second"), 1u);
  t += milliseconds(599);
  EXPECT_EQ(save("/third"), 1u);
  EXPECT_TRUE(writes.pending());
  t += milliseconds(1);
  // At 1000 ms a tick with no new change writes all three entries.
  writes.write_if_due(data, snapshot, t);  // a tick without saves
  EXPECT_EQ(load_file_snapshot(data).size(), 3u);
  EXPECT_FALSE(writes.pending());
  t += milliseconds(10);
  // 10 ms after that write the fourth entry stays pending, until flush writes it regardless of the
  // interval.
  EXPECT_EQ(save("/fourth"), 3u);
  writes.flush(data, snapshot);  // Quit
  EXPECT_EQ(load_file_snapshot(data), snapshot);
  fs::remove(file);
  // flush with nothing pending does not recreate the removed file.
  writes.flush(data, snapshot);
  EXPECT_FALSE(fs::exists(file)) << "nothing changed since the last write";
}

TEST(HashFile, DigestsAndSizesAcrossChunksAndFailsOnNonFiles) {
  TempHome home;
  fs::path empty = home.path() / "empty", big = home.path() / "big";
  spit(empty, "");
  std::string content;
  // i * 7 wraps when cast to char, giving a varied 200000-byte pattern that is compared against
  // sha256 of the whole string.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  spit(big, content);
  auto e = hash_file(empty);
  ASSERT_TRUE(e.ok());
  // The digest expected for an empty file, with size 0.
  EXPECT_EQ(e->hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e->size, 0u);
  auto b = hash_file(big);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->hex, hex_encode(sha256(content)));
  EXPECT_EQ(b->size, 200000u);
  // Directories and missing paths report the system's error text. A device such as /dev/zero is
  // refused by its file type instead.
  EXPECT_EQ(hash_file(home.path()).error().message, "Is a directory");
  EXPECT_EQ(hash_file("/dev/zero").error().message, "/dev/zero is not a regular file");
  EXPECT_EQ(hash_file(home.path() / "missing").error().message, "No such file or directory");
}

// Files whose reported size is made up, or that grow while read, are never
// read past what they reported: a link to /proc/self/pagemap would
// otherwise read for minutes.
TEST(HashFile, ReadsOnlyRegularFilesOfDiskFileSystemsUpToTheirReportedSize) {
  TempHome home;
  const fs::path doc = home.path() / "Report.docx";
  // The link has an ordinary document name, but the check follows the target's file system, so the
  // name does not help.
  fs::create_symlink("/proc/self/pagemap", doc);
  EXPECT_EQ(hash_file(doc).error().message, doc.string() + " is not on a disk file system");
  EXPECT_EQ(hash_file("/sys/kernel/notes").error().message, "/sys/kernel/notes is not on a disk file system");

  const fs::path growing = home.path() / "growing.log";
  const std::string first(100000, 'a');
  spit(growing, first);
  int appender = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appender, 0);
  // The progress callback runs during hashing and appends 4 bytes. The digest and size still cover
  // only the 100000 bytes present at the start.
  auto digest = hash_file(growing, [&] { (void)!::write(appender, "more", 4); });
  ::close(appender);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest->size, first.size());
  EXPECT_EQ(digest->hex, hex_encode(sha256(first)));
}

// One file that never answers (a hung network mount) is left out after the
// stall limit; the others are still hashed and the caller goes on.
// Files named so in home, each holding its name, and their digests.
FileSnapshot snapshot_of(const TempHome& home, std::initializer_list<const char*> names) {
  // Each file holds its own name, so the files differ and each still matches its digest when
  // hashed again.
  FileSnapshot snapshot;
  for (const char* name : names) {
    const fs::path p = home.path() / name;
    spit(p, name);
    snapshot[p.string()] = hash_file(p)->hex;
  }
  return snapshot;
}

TEST(FileSnapshot, AFileThatHoldsTheHashingIsLeftOut) {
  TempHome home;
  const FileSnapshot snapshot = snapshot_of(home, {"a.txt", "hung.txt", "b.txt"});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the hashing of hung.txt until release is set, standing in for a file that never answers.
  auto hasher = [&](const fs::path& p, const std::function<void()>& progress) {
    if (p.filename() == "hung.txt") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return hash_file(p, progress);
  };
  const auto started = steady_clock::now();
  // With a 200 ms stall limit the call waits at least that long for hung.txt, then returns without
  // it. The 5 s bound shows it did not wait for the release.
  auto names = find_unchanged_files(snapshot, milliseconds(200), hasher);
  const auto took = steady_clock::now() - started;
  // Sorted because the order of the names is not what is tested here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, seconds(5));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released helper still refers to mu, cv and release, so this pause lets it finish before
  // they go out of scope.
  std::this_thread::sleep_for(milliseconds(50));  // the helper given up on ends on its own
}

// No helper thread to be had, from the start or after a file held one: the
// files not hashed by then are left out, and a line says so.
TEST(FileSnapshot, WithoutAHelperThreadTheFilesNotHashedYetAreLeftOut) {
  TempHome home;
  const FileSnapshot snapshot = snapshot_of(home, {"a.txt", "hung.txt", "z.txt"});
  const std::string line =
      "[corvane-agent] spawn snapshot hashing thread: Resource temporarily unavailable — files not hashed yet are "
      "left out\n";
  {
    // While thread starts named corvane-rehash are refused, no file is hashed at all and one line
    // explains why.
    RefuseThreadStarts refuse("corvane-rehash");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(find_unchanged_files(snapshot), std::vector<std::string>{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::optional<RefuseThreadStarts> refuse;
  auto hasher = [&](const fs::path& p, const std::function<void()>& progress) {
    if (p.filename() == "hung.txt") {
      std::unique_lock lock(mu);
      // Refusal begins only once hung.txt is being hashed, so the helper that would take the next
      // file cannot start.
      refuse.emplace(ThreadName("corvane-rehash"));  // the helper after this one
      cv.wait(lock, [&] { return release; });
    }
    return hash_file(p, progress);
  };
  // Hashed in the snapshot's order: those before the hung one are kept.
  std::vector<std::string> before_hung;
  // The expected list is built from the snapshot's own iteration order rather than assumed.
  for (const auto& [path, digest] : snapshot) {
    const std::string name = fs::path(path).filename();
    if (name == "hung.txt") break;
    before_hung.push_back(name);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(find_unchanged_files(snapshot, milliseconds(200), hasher), before_hung);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(milliseconds(50));  // the helper given up on ends on its own
  // The refusal is lifted only after the blocked helper has been released.
  refuse.reset();
}

}  // namespace
}  // namespace corvane
