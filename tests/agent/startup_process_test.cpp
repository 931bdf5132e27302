// The built executables against a temporary home: start-up, single
// instance, fatal reports, Quit, saved files, receipts and the midnight
// rollover.
#include "agent/agent_process.h"
#include "agent/coverage.h"
#include "agent/file_snapshot.h"
#include "agent/instance_lock.h"
#include "agent/receipt_check.h"
#include "agent/signing_key.h"
#include "agent/start_at_login.h"
#include "agent/temp_home.h"
#include "receipts/identity.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::count_of;
using testing::slurp;
using testing::spit;
using testing::verify_receipt_file;

const std::string kAgent = CORVANE_AGENT_EXE;
const std::string kScripted = CORVANE_SCRIPTED_AGENT_EXE;

SigningKey test_key() { return testing::process_test_key(); }

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::prepare_agent_home(home); }
  fs::path data_dir() const { return home.data_dir(); }
  std::string today_file() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d.events.jsonl", &tm);
    return buf;
  }
  // Clicks Quit by the id in the last menu printed (the item keeps its id
  // through later rebuilds).
  void quit(AgentProcess& agent) {
    // A menu being printed right now has no Quit yet: wait for its end.
    for (int i = 0; i < 100 && !agent.out().ends_with("-- end --\n"); ++i) std::this_thread::sleep_for(10ms);
    auto id = agent.item_id("Quit Corvane");
    ASSERT_TRUE(id.has_value()) << agent.out();
    agent.send(*id);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << "Quit did not end the agent\n" << agent.err();
  }
  // An identity.json for the test key, valid from a day ago to a day ahead.
  IdentityCertificate install_live_identity() {
    IdentityCertificate cert = testing::live_certificate(public_key_b64(test_key()));
    spit(data_dir() / "identity.json", identity_certificate_to_json_pretty(cert));
    return cert;
  }

  testing::TempHome home;
};

TEST_F(AgentProcessTest, StartsPrintsItsLinesInOrderAndQuitReleasesTheLock) {
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  ASSERT_TRUE(agent.wait_stdout("-- end --"));
  const std::string d = data_dir().string();
  EXPECT_EQ(agent.err(),
            "[corvane-agent] data dir: " + d +
                "\n"
                "[corvane-agent] signing key: " +
                public_key_b64(test_key()).substr(0, 16) +
                " (no identity attached)\n"
                "[corvane-agent] resumed with 0 event(s) from today's session\n"
                "[corvane-agent] paste observer: DISABLED — DISPLAY is unset, so there is no X11 session. Copies-only "
                "mode, no receipts; to capture pastes, start Corvane from an X11 desktop session.\n"
                "[corvane-agent] tray: no session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset) — menu "
                "on the console\n"
                "[corvane-agent] watching " +
                (home.path() / "Documents").string() +
                "\n"
                "[corvane-agent] watching " +
                (home.path() / "Desktop").string() +
                "\n"
                "[corvane-agent] verify page: https://verify.corvane.app\n"
                "[corvane-agent] enroll service: https://enroll.corvane.app\n");
  EXPECT_NE(agent.out().find("Corvane — 0 event(s) today (disabled)"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "coverage_alive"));

  // While it runs, the lock is held.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(acquire_instance_lock(data_dir() / "corvane.lock")->has_value());
  ::testing::internal::GetCapturedStderr();
  quit(agent);
  auto lock = acquire_instance_lock(data_dir() / "corvane.lock");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->has_value()) << "Quit released the lock";
}

TEST_F(AgentProcessTest, SecondInstanceExitsWithSuccessWhileTheFirstRuns) {
  AgentProcess first(kAgent, home.path(), "UTC");
  ASSERT_TRUE(first.wait_stderr("enroll service:"));
  AgentProcess second(kAgent, home.path(), "UTC");
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
  second.read_to_end();
  EXPECT_EQ(second.err(), "[corvane-agent] another Corvane instance is already running — exiting\n");
  EXPECT_FALSE(first.wait_exit(300ms).has_value()) << "the first one is unaffected";
  quit(first);
}

TEST_F(AgentProcessTest, ClosedOutputsDoNotEndTheAgent) {
  // Standard output and error are pipes whose readers are gone from the start.
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in) | ::pipe(out) | ::pipe(err), 0);
  ::close(out[0]);
  ::close(err[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const std::string home_env = "HOME=" + home.path().string();
  std::string tz_env = "TZ=UTC", arg0 = kAgent;
  char* envp[] = {const_cast<char*>(home_env.c_str()), tz_env.data(), nullptr};
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kAgent.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  const fs::path session = data_dir() / "sessions" / today_file();
  for (int i = 0; i < 100 && !fs::exists(data_dir() / "coverage_alive"); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  spit(home.path() / "Documents/Notes.txt", "notes");  // a diagnostic and a menu into the closed pipes
  bool recorded = false;
  for (int i = 0; i < 100 && !recorded; ++i) {
    std::this_thread::sleep_for(20ms);
    recorded = slurp(session).find("Notes.txt") != std::string::npos;
  }
  EXPECT_TRUE(recorded);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the agent is still running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(in[1]);
}

TEST_F(AgentProcessTest, DamagedKeyOrIdentityEndsWithTheFatalReport) {
  struct Case {
    const char* file;
    std::string content;
    std::string report;
  };
  auto parse_error = parse_identity_certificate("{\"claim\": 5}").error();
  const Case cases[] = {
      {"signing.key", base64_encode(std::string(31, 'x')) + "\n", "Error: signing.key is not a 32-byte seed\n"},
      {"signing.key", "not base64",
       "Error: decode signing.key\n\nCaused by:\n    " + base64_decode("not base64").error().display_chain() + "\n"},
      {"identity.json", "{\"claim\": 5}",
       "Error: parse identity.json\n\nCaused by:\n    " + parse_error.display_chain() + "\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::remove(data_dir() / "identity.json");
    spit(data_dir() / c.file, c.content);
    AgentProcess agent(kAgent, home.path(), "UTC");
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(1)) << c.file;
    agent.read_to_end();
    EXPECT_EQ(agent.err(), c.report) << c.file;
  }
}

TEST_F(AgentProcessTest, DataFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  struct Case {
    fs::path file;
    bool fifo;              // else a link to /dev/zero
    std::string report;     // empty: start-up goes on
    bool to_notes = false;  // a link to the user's notes.txt instead
  };
  // Links to a file of the user's are refused the same way, and the file is
  // never written.
  const fs::path notes = home.path() / "notes.txt";
  spit(notes, "my notes");
  const fs::path session = data_dir() / "sessions" / today_file();
  auto refused = [](const fs::path& p) { return p.string() + " is not a regular file"; };
  const Case cases[] = {
      {data_dir() / "signing.key", true,
       "Error: read signing.key\n\nCaused by:\n    " + refused(data_dir() / "signing.key") + "\n"},
      {data_dir() / "signing.key", false,
       "Error: read signing.key\n\nCaused by:\n    " + refused(data_dir() / "signing.key") + "\n"},
      {data_dir() / "identity.json", false,
       "Error: read identity.json\n\nCaused by:\n    " + refused(data_dir() / "identity.json") + "\n"},
      {data_dir() / "identity.json", true,
       "Error: read identity.json\n\nCaused by:\n    " + refused(data_dir() / "identity.json") + "\n"},
      {data_dir() / "corvane.lock", true, "Error: " + refused(data_dir() / "corvane.lock") + "\n"},
      {session, true, "Error: " + refused(session) + "\n"},
      {session, false, "Error: " + refused(session) + "\n"},
      {data_dir() / "coverage_alive", true, ""},
      {data_dir() / "file_snapshot.json", false, ""},
      {data_dir() / "corvane.lock", false, "Error: " + refused(data_dir() / "corvane.lock") + "\n", true},
      {session, false, "Error: " + refused(session) + "\n", true},
      {data_dir() / "signing.key", false,
       "Error: read signing.key\n\nCaused by:\n    " + refused(data_dir() / "signing.key") + "\n", true},
  };
  for (const auto& c : cases) {
    const bool to_notes = c.to_notes;
    SCOPED_TRACE(c.file.string() + (to_notes ? " → notes.txt" : ""));
    SetUp();
    fs::create_directories(session.parent_path());
    fs::remove(c.file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
    } else {
      if (to_notes && c.file.filename() == "signing.key") spit(notes, base64_encode(test_key().seed()));
      fs::create_symlink(to_notes ? notes : fs::path("/dev/zero"), c.file);
    }
    const std::string notes_before = slurp(notes);
    AgentProcess agent(kAgent, home.path(), "UTC");
    if (c.report.empty()) {
      EXPECT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
      EXPECT_TRUE(agent.wait_stdout("-- end --")) << agent.out();
      quit(agent);
    } else {
      EXPECT_EQ(agent.wait_exit(), std::optional<int>(1));
      agent.read_to_end();
      EXPECT_EQ(agent.err(), c.report);
    }
    EXPECT_EQ(slurp(notes), notes_before);
    fs::remove(c.file);
  }
}

// Another user who could once write the data folder may have left links
// where the agent puts its temporaries: they are removed, never followed.
TEST_F(AgentProcessTest, PlantedTemporariesAreNeverWrittenThrough) {
  const fs::path notes = home.path() / "notes.txt";
  spit(notes, "my notes");
  fs::create_symlink(notes, data_dir() / "coverage_alive.tmp");
  fs::create_symlink(notes, data_dir() / "file_snapshot.json.tmp");
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  spit(home.path() / "Documents/Brief.docx", "brief");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.docx")) << agent.err();
  quit(agent);
  EXPECT_EQ(slurp(notes), "my notes");
  EXPECT_TRUE(read_coverage_alive(data_dir()).has_value());
  EXPECT_EQ(load_file_snapshot(data_dir()).size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "coverage_alive.tmp")));
}

// A data folder others can write, or another user's, or one on a way
// another user could turn, is refused as ssh refuses its own; so is a
// signing key someone else put there.
TEST_F(AgentProcessTest, ADataFolderOrKeyOthersCouldHavePlantedIsRefused) {
  const std::string d = data_dir().string();
  const fs::path share = data_dir().parent_path();
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here
    std::string report;
  } cases[] = {
      {"writable by all", [&] { return ::chmod(d.c_str(), 0777) == 0; },
       "Error: bad owner or permissions on " + d + ": group or others can write it (mode 0777) — chmod go-w " + d +
           ", then start again\n"},
      {"writable by the group", [&] { return ::chmod(d.c_str(), 0770) == 0; },
       "Error: bad owner or permissions on " + d + ": group or others can write it (mode 0770) — chmod go-w " + d +
           ", then start again\n"},
      {"another user's folder", [&] { return ::chown(d.c_str(), 65534, 65534) == 0; },
       fmt::format("Error: bad owner or permissions on {}: owned by uid 65534 (this agent runs as uid {})\n", d, me)},
      {"another user's key", [&] { return ::chown((data_dir() / "signing.key").c_str(), 65534, 65534) == 0; },
       fmt::format("Error: signing.key is owned by uid 65534, not by this agent's uid {}\n", me)},
      {"a folder on the way writable by all", [&] { return ::chmod(share.c_str(), 0777) == 0; },
       "Error: bad owner or permissions on " + share.string() +
           ": group or others can write it (mode 0777) — chmod "
           "go-w " +
           share.string() + ", then start again\n"},
      // Had it been taken, the other user could turn the link to a folder of
      // theirs later on.
      {"another user's link to a folder of the user's",
       [&] {
         fs::rename(data_dir(), home.path() / "mine");
         fs::create_directory_symlink(home.path() / "mine", data_dir());
         return ::chmod(share.c_str(), 01777) == 0 && ::lchown(d.c_str(), 65534, 65534) == 0;
       },
       fmt::format("Error: bad owner or permissions on {}: a link owned by uid 65534 (this agent runs as uid {}) — "
                   "remove it, then start again\n",
                   d, me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    SetUp();
    if (!c.plant()) {
      ADD_FAILURE() << "could not set the case up (chown needs root)";
      continue;
    }
    AgentProcess agent(kAgent, home.path(), "UTC");
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(1));
    agent.read_to_end();
    EXPECT_EQ(agent.err(), c.report);
    EXPECT_FALSE(fs::exists(data_dir() / "coverage_alive")) << "nothing written there";
  }
}

// A document replaced by a link to /proc/self/pagemap (whose reading would
// take minutes) holds neither the start-up gap check nor the watcher.
TEST_F(AgentProcessTest, ALinkIntoProcHoldsNeitherStartUpNorTheWatcher) {
  const fs::path doc = home.path() / "Documents/Report.docx", evil = home.path() / "Documents/Evil.txt";
  fs::create_symlink("/proc/self/pagemap", doc);
  spit(data_dir() / "file_snapshot.json", "{\"" + doc.string() + "\":\"" + std::string(64, '0') + "\"}");
  spit(data_dir() / "coverage_alive", format_utc_offset(utc_now() - 2h));
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:", 10s)) << agent.err();
  EXPECT_NE(agent.err().find("[corvane-agent] coverage gap on startup: ~120 min not monitored\n"), std::string::npos)
      << agent.err();
  fs::create_symlink("/proc/self/pagemap", evil);
  EXPECT_TRUE(agent.wait_stderr("[corvane-agent] save of " + evil.string() + " not recorded: " + evil.string() +
                                " is not on a disk file system\n"))
      << agent.err();
  spit(home.path() / "Documents/After.txt", "after");
  EXPECT_TRUE(agent.wait_stderr("file_save ext=.txt bytes=5")) << agent.err();
  quit(agent);
}

// Whether the agent's inotify descriptor has a watch set (its fdinfo lists
// one), so a test knows the agent is watching.
bool watching(pid_t pid) {
  const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fdinfo, ec)) {
    if (slurp(e.path()).find("inotify wd:") != std::string::npos) return true;
  }
  return false;
}

TEST_F(AgentProcessTest, ASaveWhileALongDayLoadsIsRecorded) {
  {
    fs::create_directories(data_dir() / "sessions");
    std::ofstream out(data_dir() / "sessions" / today_file(), std::ios::binary);
    const std::string line = event_json(Event{utc_now(), ContentCopied{"Editor", 12}}) + "\n";
    for (int i = 0; i < 300000; ++i) out << line;
  }
  AgentProcess agent(kAgent, home.path(), "UTC");
  bool watched = false;
  for (int i = 0; i < 1000 && !(watched = watching(agent.pid())); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(watched);
  const fs::path during = home.path() / "Documents/During.txt";
  spit(during, "saved while the day loads");
  const bool while_loading = agent.err().find("resumed with") == std::string::npos;
  ASSERT_TRUE(agent.wait_stderr("enroll service:", 60s)) << agent.err();
  ASSERT_TRUE(while_loading) << "the day loaded before the save was made";
  EXPECT_TRUE(agent.wait_stderr("path=" + during.string() + "\n")) << agent.err();
  const std::string err = agent.err();
  EXPECT_TRUE(err.starts_with("[corvane-agent] data dir: ")) << err;
  EXPECT_LT(err.find("enroll service:"), err.find("file_save")) << "the start-up lines keep their order";
  quit(agent);
}

// The agent's receipts land in the watched ~/Desktop; they are not saves.
TEST_F(AgentProcessTest, TheAgentsOwnReceiptsAreNotRecordedAsSaves) {
  install_live_identity();
  AgentProcess agent(kScripted, home.path(), "UTC");
  agent.send("grant-paste-capture");
  agent.send("start");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  spit(home.path() / "Documents/Brief.docx", "the brief");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.docx"));
  agent.send("click Whole day (1 events)");
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued: log_seq=0")) << agent.err();
  spit(home.path() / "Desktop/sentinel.txt", "s");  // recorded after anything the receipt caused
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.txt")) << agent.err();
  EXPECT_EQ(agent.err().find("ext=.pdf"), std::string::npos) << agent.err();
  EXPECT_EQ(slurp(data_dir() / "sessions" / today_file()).find("Corvane-receipt-"), std::string::npos);
  EXPECT_EQ(agent.out().find("Issue receipt for Corvane-receipt-"), std::string::npos) << agent.out();
  agent.send("click Quit Corvane");
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

// The syscalls a running agent makes, as strace -f -p records them, for the
// while of `during`; none when strace is missing.
std::optional<std::string> trace_agent(pid_t pid, const fs::path& out, const std::string& calls,
                                       const std::function<void()>& during) {
  std::string arg0 = "strace", f = "-f", qq = "-qq", e = "-e", set = "trace=" + calls, o = "-o", file = out.string(),
              p = "-p", id = std::to_string(pid);
  char* argv[] = {arg0.data(), f.data(),    qq.data(), e.data(),  set.data(),
                  o.data(),    file.data(), p.data(),  id.data(), nullptr};
  pid_t tracer = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&tracer, "strace", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  std::this_thread::sleep_for(500ms);  // attached to every thread
  int status = 0;
  if (::waitpid(tracer, &status, WNOHANG) == tracer) return std::nullopt;  // strace could not run
  during();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, &status, 0);
  return slurp(out);
}

// A power cut costs at most a tick of events: the session file is synced
// once in a tick that wrote to it, never on an idle tick; the snapshot and
// the heartbeat are synced before they take their names.
TEST_F(AgentProcessTest, WritesAreSyncedOncePerTickAndTemporariesBeforeTheirRename) {
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  const std::string calls = "fdatasync,fsync,rename";
  auto idle = trace_agent(agent.pid(), home.path() / "idle.trace", calls, [] { std::this_thread::sleep_for(1s); });
  if (!idle) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --tests)";
  EXPECT_EQ(count_of(*idle, "fdatasync("), 0u) << *idle;

  constexpr int kSaves = 40;
  auto busy = trace_agent(agent.pid(), home.path() / "busy.trace", calls, [&] {
    for (int i = 0; i < kSaves; ++i) spit(home.path() / "Documents" / fmt::format("note-{}.txt", i), "n");
    for (int i = 0; i < 500 && count_of(agent.err(), "file_save ext=.txt") < kSaves; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(600ms);
  });
  ASSERT_TRUE(busy.has_value());
  ASSERT_EQ(count_of(agent.err(), "file_save ext=.txt"), size_t{kSaves}) << agent.err();
  const size_t syncs = count_of(*busy, "fdatasync(");
  EXPECT_GE(syncs, 1u) << *busy;
  EXPECT_LT(syncs, size_t{kSaves} / 2) << "once per tick, not once per event\n" << *busy;
  // The snapshot's temporary is synced right before its rename.
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < busy->size(); at = end + 1) {
    end = busy->find('\n', at);
    if (end == std::string::npos) end = busy->size();
    lines.push_back(busy->substr(at, end - at));
  }
  auto rename = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("file_snapshot.json.tmp\", ") != std::string::npos;
  });
  ASSERT_NE(rename, lines.end()) << *busy;
  ASSERT_NE(rename, lines.begin()) << *busy;
  EXPECT_NE(std::prev(rename)->find("fsync("), std::string::npos) << *busy;
  quit(agent);
}

// A full disk, as a file-size limit: the saves are held, said once, and
// written in order once the space comes back; no torn line is left.
TEST_F(AgentProcessTest, SavesOnAFullDiskAreHeldAndWrittenOnceTheSpaceComesBack) {
  // The key and an empty session fit; a whole event line does not.
  AgentProcess agent(kAgent, home.path(), "UTC", {}, rlim_t{100});
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  ASSERT_TRUE(agent.wait_stdout("-- end --")) << agent.out();
  spit(home.path() / "Documents/Notes.txt", "notes");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.txt bytes=5")) << agent.err();
  spit(home.path() / "Documents/Plan.txt", "plan");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.txt bytes=4")) << agent.err();
  const fs::path session = data_dir() / "sessions" / today_file();
  EXPECT_EQ(fs::file_size(session), 0u) << "no torn line";
  const std::string err = agent.err();
  EXPECT_NE(err.find("[corvane-agent] could not write the session file: File too large — holding events to write "
                     "them once it can\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("holding events", err.find("holding events") + 1), std::string::npos) << "said once";
  EXPECT_EQ(err.find("session record failed"), std::string::npos) << err;

  rlimit room{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &room), 0);
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_FSIZE, &room, nullptr), 0) << std::strerror(errno);
  EXPECT_TRUE(agent.wait_stderr("[corvane-agent] session file written again: 2 held event(s) recorded\n", 5s))
      << agent.err();
  const std::string lines = slurp(session);
  EXPECT_LT(lines.find("Notes.txt"), lines.find("Plan.txt")) << lines;
  EXPECT_TRUE(agent.wait_stdout("Corvane — 2 event(s) today")) << "the menu counts them";
  quit(agent);
  AgentProcess again(kAgent, home.path(), "UTC");
  ASSERT_TRUE(again.wait_stderr("enroll service:")) << again.err();
  EXPECT_NE(again.err().find("resumed with 2 event(s) from today's session"), std::string::npos) << again.err();
  EXPECT_EQ(again.err().find("skipping malformed session line"), std::string::npos) << again.err();
  quit(again);
}

TEST_F(AgentProcessTest, UnreadableSessionOrNoWatchedFolderIsFatal) {
  spit(data_dir() / "sessions" / today_file(), "\xff\n");
  {
    AgentProcess agent(kAgent, home.path(), "UTC");
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(1));
    agent.read_to_end();
    EXPECT_EQ(agent.err(), "Error: stream did not contain valid UTF-8\n");
  }
  fs::remove(data_dir() / "sessions" / today_file());
  fs::remove_all(home.path() / "Documents");
  fs::remove_all(home.path() / "Desktop");
  AgentProcess agent(kAgent, home.path(), "UTC");
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(1));
  agent.read_to_end();
  const std::string documents = (home.path() / "Documents").string(), desktop = (home.path() / "Desktop").string();
  EXPECT_TRUE(
      agent.err().ends_with("[corvane-agent] resumed with 0 event(s) from today's session\n"
                            "[corvane-agent] skipping non-existent watch dir: " +
                            documents +
                            "\n"
                            "[corvane-agent] skipping non-existent watch dir: " +
                            desktop +
                            "\n"
                            "[corvane-agent] no folder to watch: looked for " +
                            documents + " and " + desktop +
                            " — creating either one is enough, then start Corvane again\n"
                            "Error: none of the requested directories could be watched\n"))
      << agent.err();
  EXPECT_EQ(agent.out(), "") << "found out before any tray item or menu";
}

TEST_F(AgentProcessTest, FileSavedUnderDocumentsBecomesAFileSaveLine) {
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:"));
  fs::create_directories(home.path() / "Documents/Matters");
  std::this_thread::sleep_for(100ms);
  spit(home.path() / "Documents/Matters/Brief.docx", "the brief");
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] file_save ext=.docx bytes=9 hash=")) << agent.err();
  const std::string session = slurp(data_dir() / "sessions" / today_file());
  EXPECT_NE(session.find("\"kind\":{\"kind\":\"file_save\",\"file_hash\":\"" +
                         hex_encode(sha256(std::string_view("the brief"))) +
                         "\",\"extension\":\"docx\",\"basename\":\"Brief.docx\"}}\n"),
            std::string::npos)
      << session;
  EXPECT_TRUE(agent.wait_stderr("[corvane-agent] warned: work observed while paste capture is off"));
  quit(agent);
}

// Paste capture off on Linux, for each reason the agent can know: start-up
// names it in one line, the menu in a few words, and "Fix…" gives the reason
// with its remedy. Nothing names the Mac's settings.
TEST_F(AgentProcessTest, PasteCaptureOffSaysWhyInWordsTrueHere) {
  install_live_identity();  // so the issue submenu shows the paste-capture line
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string startup, item, fix;
  };
  const Case cases[] = {
      {"no DISPLAY",
       {},
       "DISABLED — DISPLAY is unset, so there is no X11 session.",
       "no X11 session",
       "paste capture is off: DISPLAY is unset, so there is no X11 session — to capture pastes, start Corvane from "
       "an X11 desktop session\n"},
      {"no server at DISPLAY",
       {"DISPLAY=:987"},
       "DISABLED — no X server answers at DISPLAY=:987 (",
       "no X server at :987",
       "to capture pastes, start Corvane from within your X11 session, or set DISPLAY to its server\n"},
      {"a Wayland session",
       {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"},
       "DISABLED — this is a Wayland session, where an X server sees only the keys and windows of X11 programs.",
       "Wayland session",
       "to capture pastes, log in to an X11 (Xorg) session and start Corvane there\n"},
  };
  for (const auto& c : cases) {
    AgentProcess agent(kAgent, home.path(), "UTC", c.env);
    ASSERT_TRUE(agent.wait_stderr("enroll service:")) << c.what << agent.err();
    ASSERT_TRUE(agent.wait_stdout("-- end --"));
    EXPECT_NE(agent.err().find("[corvane-agent] paste observer: " + c.startup), std::string::npos)
        << c.what << agent.err();
    const std::string item = "⚠ Paste capture off (" + c.item + ") — receipts disabled. Fix…";
    EXPECT_TRUE(agent.item_id(item).has_value()) << c.what << agent.out();
    EXPECT_NE(agent.out().find("Needs paste capture (" + c.item + ") — see ⚠ above (disabled)"), std::string::npos)
        << c.what << agent.out();
    agent.send(agent.item_id(item).value_or("none"));
    EXPECT_TRUE(agent.wait_stderr(c.fix)) << c.what << agent.err();
    quit(agent);
    for (const char* mac : {"Accessibility", "System Settings", "x-apple", "menubar", "⌘"}) {
      EXPECT_EQ(agent.err().find(mac), std::string::npos) << c.what << ": " << mac;
      EXPECT_EQ(agent.out().find(mac), std::string::npos) << c.what << ": " << mac;
    }
  }
}

// The menu's placeholder names the Documents folder that is watched.
TEST_F(AgentProcessTest, DocumentsHintNamesTheFolderUserDirsNames) {
  install_live_identity();
  fs::create_directories(home.path() / "Dokumente");
  spit(home.path() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  AgentProcess agent(kScripted, home.path(), "UTC");
  agent.send("grant-paste-capture");
  agent.send("start");
  ASSERT_TRUE(agent.wait_stdout("-- end --")) << agent.err();
  EXPECT_NE(agent.out().find("(save a file in ~/Dokumente to list it here) (disabled)"), std::string::npos)
      << agent.out();
  agent.send("click Quit Corvane");
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

TEST_F(AgentProcessTest, ScriptedDesktopIssuesVerifiableReceipts) {
  const IdentityCertificate cert = install_live_identity();
  AgentProcess agent(kScripted, home.path(), "UTC");
  agent.send("grant-paste-capture");
  agent.send("start");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  EXPECT_NE(agent.err().find("signing key: " + cert.claim.public_key_b64.substr(0, 16) + " (enrolled identity loaded)"),
            std::string::npos);
  EXPECT_NE(agent.err().find("[corvane-agent] paste observer: enabled (raw keys from the X server at :0)\n"),
            std::string::npos);

  agent.send("copy 120 url com.apple.Safari https://Chat.Claude.ai/chat/42");
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] content_copied source=claude.ai [AI source] length=120\n"))
      << agent.err();
  agent.send("paste Word | Brief.docx — Word");
  ASSERT_TRUE(agent.wait_stderr(
      "[corvane-agent] content_pasted dest=Word — Brief.docx — Word length=120 [HIGH confidence AI source]\n"))
      << agent.err();
  // Saved the way editors do: a hidden temporary file renamed into place,
  // which the watcher reports once.
  spit(home.path() / "Documents/.Brief.docx.tmp", "the brief");
  fs::rename(home.path() / "Documents/.Brief.docx.tmp", home.path() / "Documents/Brief.docx");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.docx"));

  agent.send("click Whole day (3 events)");
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued: log_seq=0 fingerprint="))
      << agent.err() << agent.out();
  EXPECT_NE(agent.err().find("(3 events) → " + (home.path() / "Desktop").string() + "/Corvane-receipt-"),
            std::string::npos);
  ASSERT_TRUE(agent.wait_stdout("-- opened: " + (home.path() / "Desktop").string() + "/Corvane-receipt-"));
  agent.send("click Brief.docx");
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued for Brief.docx: log_seq=1")) << agent.err();

  std::vector<fs::path> pdfs;
  for (const auto& e : fs::directory_iterator(home.path() / "Desktop")) pdfs.push_back(e.path());
  std::sort(pdfs.begin(), pdfs.end(),
            [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
  ASSERT_EQ(pdfs.size(), 2u);
  verify_receipt_file(pdfs[0], 3, public_key_b64(test_key()));
  verify_receipt_file(pdfs[1], 3, public_key_b64(test_key()));  // the copy, its paste into Brief.docx and the save
  const std::string log = slurp(data_dir() / "receipts.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  agent.send("click Quit Corvane");
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

// Each save rebuilds the menu; with saves arriving faster than the loop
// ticks, nearly every click used to meet a rebuild and be dropped.
TEST_F(AgentProcessTest, ClicksTakeEffectWhileTwentySavesASecondArrive) {
  install_live_identity();
  AgentProcess agent(kScripted, home.path(), "UTC");
  agent.send("grant-paste-capture");
  agent.send("start");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 0; !stop; ++i) {
      spit(home.path() / "Documents" / fmt::format("note-{}.txt", i % 40), std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.txt"));
  std::this_thread::sleep_for(500ms);  // well into the stream
  agent.send("click-start Whole day (");
  EXPECT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued: log_seq=0")) << agent.err();
  agent.send("click Quit Corvane");
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
  stop = true;
  saver.join();
  EXPECT_EQ(agent.err().find("log_seq=1"), std::string::npos) << "one click, one receipt";
}

TEST_F(AgentProcessTest, FirstStartOfAnInstalledCopyInstallsTheLoginItemOnce) {
  const std::string exe = (installed_bin_dir() / "corvane-agent").string();
  for (int run = 0; run < 2; ++run) {
    AgentProcess agent(kScripted, home.path(), "UTC");
    agent.send("exe " + exe);
    agent.send("start");
    ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
    const bool announced =
        agent.err().find("[corvane-agent] start-at-login: enabled (first run)\n") != std::string::npos;
    EXPECT_EQ(announced, run == 0) << agent.err();
    EXPECT_TRUE(agent.wait_stdout("✓ Start Corvane at login"));
    agent.send("click Quit Corvane");
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
  }
  const std::string entry = slurp(home.path() / ".config/autostart/ai.quendrel.corvane.desktop");
  EXPECT_NE(entry.find("\nExec=" + exe + "\n"), std::string::npos) << entry;
  EXPECT_EQ(slurp(data_dir() / ".login_item_configured"), "1");
}

TEST_F(AgentProcessTest, ACopyInABuildTreeInstallsNoLoginItemButTheToggleWorksAcrossRestarts) {
  const std::string exe = kScripted;
  for (const char* expected : {"Start Corvane at login", "✓ Start Corvane at login"}) {
    AgentProcess agent(kScripted, home.path(), "UTC");
    agent.send("exe " + exe);
    agent.send("start");
    ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
    EXPECT_EQ(agent.err().find("start-at-login"), std::string::npos) << agent.err();
    ASSERT_TRUE(agent.item_id(expected) || agent.wait_stdout(std::string(expected) + "\n")) << agent.out();
    if (std::string_view(expected).starts_with("✓")) break;
    agent.send("click Start Corvane at login");
    ASSERT_TRUE(agent.wait_stderr("[corvane-agent] start-at-login: enabled\n")) << agent.err();
    // The toggle rebuilt the menu; a click made on the old one is dropped.
    std::optional<int> status;
    for (int attempt = 0; attempt < 10 && !status; ++attempt) {
      agent.send("click Quit Corvane");
      status = agent.wait_exit(1s);
    }
    EXPECT_EQ(status, std::optional<int>(0));
  }
  EXPECT_FALSE(fs::exists(data_dir() / ".login_item_configured"));
  EXPECT_TRUE(fs::exists(home.path() / ".config/autostart/ai.quendrel.corvane.desktop"));
}

// A POSIX TZ whose local midnight falls `lead` seconds from now.
std::string tz_with_midnight_in(int lead) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t offset = ((86400 - lead - now % 86400) % 86400 + 86400) % 86400;  // local = UTC + offset
  if (offset > 43200) offset -= 86400;
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("CVT{}{:02}:{:02}:{:02}", offset >= 0 ? "-" : "+", a / 3600, a / 60 % 60, a % 60);
}

TEST_F(AgentProcessTest, LocalMidnightRollsOverExactlyOnce) {
  AgentProcess agent(kAgent, home.path(), tz_with_midnight_in(3));
  ASSERT_TRUE(agent.wait_stderr("enroll service:"));
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] rolled over to a new day: ", 8s)) << agent.err();
  std::this_thread::sleep_for(1500ms);
  const std::string err = agent.err();
  size_t first = err.find("rolled over to a new day: ");
  EXPECT_EQ(err.find("rolled over", first + 1), std::string::npos) << err;
  const std::string day = err.substr(first + 26, 10);
  EXPECT_TRUE(fs::exists(data_dir() / "sessions" / (day + ".events.jsonl")));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "sessions"), fs::directory_iterator()), 2);
  quit(agent);
}

}  // namespace
}  // namespace corvane
