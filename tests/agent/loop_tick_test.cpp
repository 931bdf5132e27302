#include "agent/loop_tick.h"

#include "agent/file_snapshot.h"
#include "agent/menu_actions.h"
#include "agent/temp_home.h"
#include "agent/test_agent_state.h"
#include "fakes/fake_platform.h"
#include "fakes/manual_clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = MenuAction::Kind;

const UtcTime kStart = UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch()) + 9h;

IdentityCertificate certificate(std::string name, UtcTime issued, UtcTime expires) {
  IdentityCertificate c;
  c.claim.subject.name = std::move(name);
  c.claim.subject.email = "ada@example.org";
  c.claim.subject.organization = "Byron & Co";
  c.claim.issued_at = issued;
  c.claim.expires_at = expires;
  return c;
}

// An AgentState over a temporary home and fake desktop services.
class LoopTickTest : public ::testing::Test {
 protected:
  LoopTickTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    exe = fs::path("/usr/local/bin/corvane-agent");
  }

  void SetUp() override {
    auto made = testing::make_agent_state(tray, clock, kStart, home.path() / "Desktop");
    ASSERT_TRUE(made.has_value());
    file_save_tx.emplace(std::move(made->file_save_tx));
    paste_tx.emplace(std::move(made->paste_tx));
    state.emplace(std::move(made->state));
    state->menu_words = {fake.paste_capture.words().menu_item, fake.paste_capture.words().menu_hint, "~/Documents"};
    ASSERT_TRUE(rebuild_menu(*state, platform, {}));
    tray.menus_set = 0;
  }

  // One tick with standard error captured.
  std::string tick() {
    ::testing::internal::CaptureStderr();
    handle_loop_tick(*state, platform, control);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string click(std::string_view text) {
    EXPECT_TRUE(tray.click(text)) << text;
    return tick();
  }
  void saved_file(const std::string& name) {
    const fs::path path = home.path() / "Documents" / name;
    testing::spit(path, "content of " + name);
    file_save_tx->send(FileSaveRecord{path, std::string(64, 'a'), "docx", 13, clock.now_utc()});
  }

  testing::TempHome home;
  testing::ManualClock clock{kStart};
  testing::FakePlatform fake{clock};
  testing::FakePasteboard& pasteboard = fake.pasteboard;
  testing::FakeFrontmost& frontmost = fake.frontmost;
  testing::FakeLauncher& launcher = fake.launcher;
  testing::FakeTray& tray = fake.tray;
  testing::FakeNotifier& notifier = fake.notifier;
  SessionEnd& session_end = fake.session_end;
  std::optional<fs::path>& exe = fake.exe;
  Platform& platform = fake.platform;
  LoopControl control;
  std::optional<AgentState> state;
  std::optional<Sender<FileSaveRecord>> file_save_tx;
  std::optional<Sender<PasteObservation>> paste_tx;
};

TEST_F(LoopTickTest, IdleTickPrintsNothingAndRebuildsNothing) {
  for (int i = 0; i < 3; ++i) {
    clock.advance(250ms);
    EXPECT_EQ(tick(), "");
  }
  EXPECT_EQ(tray.menus_set, 0);
  EXPECT_FALSE(control.exit_requested());
  EXPECT_EQ(control.deadline(), clock.now_monotonic() + 250ms);
  EXPECT_EQ(frontmost.query_count(), 0);
  EXPECT_EQ(pasteboard.queries(), 3);  // one reading a tick
}

TEST_F(LoopTickTest, IdentityUpdatesOfOneTickAreAppliedInOrderWithOneRebuild) {
  state->enrolling = true;
  state->identity_tx.send(IdentityInstalled{certificate("Ada", kStart - 1h, kStart + 1h)});
  state->identity_tx.send(IdentityFailed{"enrollment timed out — please click Enroll identity… again"});
  state->identity_tx.send(IdentityInstalled{certificate("Grace", kStart - 1h, kStart + 1h)});
  EXPECT_EQ(tick(),
            "[corvane-agent] identity attached: Ada <ada@example.org>\n"
            "[corvane-agent] enrollment failed: enrollment timed out — please click Enroll identity… again\n"
            "[corvane-agent] identity attached: Grace <ada@example.org>\n");
  EXPECT_EQ(tray.menus_set, 1);
  EXPECT_FALSE(state->enrolling);
  EXPECT_EQ(state->identity->claim.subject.name, "Grace");
  EXPECT_NE(find_menu_item(tray.menu, "Signed by Grace (Byron & Co)"), nullptr);

  state->identity_tx.send(IdentityRevoked{});
  state->identity_tx.send(IdentityRevoked{});
  EXPECT_EQ(tick(), "");
  EXPECT_FALSE(state->identity.has_value());
  EXPECT_EQ(tray.menus_set, 2);
}

TEST_F(LoopTickTest, IssueGuardIncludesExpiresAtAndBlocksOneSecondLater) {
  state->identity = certificate("Ada", kStart - 1h, kStart + 10s);
  saved_file("Brief.docx");
  tick();
  clock.set_utc(kStart + 10s);
  std::string out = click("Whole day (1 events)");
  EXPECT_NE(out.find("[corvane-agent] receipt issued: log_seq=0 fingerprint="), std::string::npos) << out;
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_TRUE(fs::exists(launcher.opened[0]));

  clock.set_utc(kStart + 11s);
  EXPECT_EQ(click("Brief.docx"), "[corvane-agent] issuing blocked — need a live account and paste capture on\n");
  EXPECT_EQ(launcher.opened.size(), 1u);
}

TEST_F(LoopTickTest, IssueGuardBlocksWithoutPasteCapture) {
  state->identity = certificate("Ada", kStart - 1h, kStart + 1h);
  state->paste_capture_active = false;
  saved_file("Brief.docx");
  tick();
  MenuAction whole_day(Kind::IssueWholeDay);
  ::testing::internal::CaptureStderr();
  run_menu_action(whole_day, *state, platform, control);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] issuing blocked — need a live account and paste capture on\n");
}

TEST_F(LoopTickTest, WorkObservedWithPasteCaptureOffNotifiesOncePerRun) {
  state->paste_capture_active = false;
  state->day_session.file = SessionFile(UniqueFd(), false, HeldBounds{0, 0});  // a lost save does not count
  saved_file("a.docx");
  EXPECT_NE(tick().find("[corvane-agent] session record failed: events could not be recorded: Bad file descriptor\n"),
            std::string::npos);
  EXPECT_TRUE(notifier.all().empty());

  auto reopened = open_session(state->sessions_dir, state->day_session.day);
  ASSERT_TRUE(reopened.ok());
  state->day_session = std::move(*reopened);
  saved_file("a.docx");
  std::string first = tick();
  EXPECT_NE(first.find("[corvane-agent] warned: work observed while paste capture is off\n"), std::string::npos);
  pasteboard.copy(5);
  std::string second = tick();
  EXPECT_NE(second.find("content_copied source=(unknown) length=5"), std::string::npos);
  EXPECT_EQ(second.find("warned"), std::string::npos);
  EXPECT_EQ(notifier.all(), std::vector<std::string>{"Corvane isn't fully tracking | Paste capture is off (no X11 "
                                                     "session), so pastes aren't being bound to your documents. To "
                                                     "turn it on, start Corvane from an X11 desktop session."});
}

TEST_F(LoopTickTest, SavedFileBecomesAnEventUpdatesTheSnapshotAndTheMenu) {
  saved_file("Brief.docx");
  const std::string path = (home.path() / "Documents/Brief.docx").string();
  EXPECT_EQ(tick(), "[corvane-agent] file_save ext=.docx bytes=13 hash=aaaaaaaaaaaaaaaa path=" + path + "\n");
  EXPECT_EQ(state->file_snapshot.at(path), std::string(64, 'a'));
  EXPECT_NE(testing::slurp(state->data_dir / "file_snapshot.json").find(path), std::string::npos);
  EXPECT_EQ(state->recent_documents, std::vector<std::string>{"Brief.docx"});
  EXPECT_EQ(tray.menus_set, 1);
  EXPECT_NE(find_menu_item(tray.menu, "Corvane — 1 event(s) today"), nullptr);
}

// Saves arriving several times a second rebuild the menu in nearly every
// tick; a click made on the menu before the rebuild must still take effect.
TEST_F(LoopTickTest, AClickMadeBeforeARebuildTakesEffectWhenItsItemStands) {
  state->identity = certificate("Ada", kStart - 1h, kStart + 1h);
  for (const char* name : {"1.docx", "2.docx", "3.docx", "4.docx", "5.docx", "6.docx"}) saved_file(name);
  tick();

  ASSERT_TRUE(tray.click("Whole day (6 events)"));
  saved_file("7.docx");  // arrives before the loop takes the click
  std::string out = tick();
  EXPECT_NE(out.find("[corvane-agent] receipt issued: log_seq=0"), std::string::npos) << out;
  EXPECT_NE(out.find("(7 events)"), std::string::npos) << "issued over the day as it is now";

  // "2.docx" is pushed out of the six recent documents by the next save.
  ASSERT_TRUE(tray.click("2.docx"));
  saved_file("8.docx");
  out = tick();
  EXPECT_EQ(out.find("receipt issued"), std::string::npos) << out;
  EXPECT_EQ(launcher.opened.size(), 1u);

  ASSERT_TRUE(tray.click("Quit Corvane"));
  saved_file("9.docx");
  tick();
  EXPECT_TRUE(control.exit_requested());
}

// A burst of new files is recorded over several ticks, each of which still
// takes the copies and keeps the menu, and the snapshot file is not
// rewritten after every save.
TEST_F(LoopTickTest, ABurstOfSavesIsSharedOutOverTicks) {
  const size_t burst = 3 * kMaxSavesPerTick + 10;
  for (size_t i = 0; i < burst; ++i) {
    file_save_tx->send(FileSaveRecord{home.path() / "Documents" / fmt::format("f{}.txt", i), std::string(64, 'b'),
                                      "txt", 1, clock.now_utc()});
  }
  const fs::path snapshot_file = state->data_dir / "file_snapshot.json";
  for (size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    if (t == 1) pasteboard.copy(5);
    std::string out = tick();
    EXPECT_EQ(testing::count_of(out, "] file_save "), t < 3 ? kMaxSavesPerTick : 10u);
    EXPECT_EQ(out.find("content_copied") != std::string::npos, t == 1) << "the copy is not held up by the burst";
    EXPECT_EQ(tray.menus_set, static_cast<int>(t + 1));
    // More waiting: the next tick at once; else the usual interval.
    EXPECT_EQ(control.deadline(), clock.now_monotonic() + (t < 3 ? 0ms : 250ms));
    EXPECT_EQ(load_file_snapshot(state->data_dir).size(), kMaxSavesPerTick) << "written once in the first second";
  }
  EXPECT_EQ(state->day_session.events.size(), burst + 1);
  clock.advance(1s);
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(load_file_snapshot(state->data_dir).size(), burst);
  EXPECT_NE(testing::slurp(snapshot_file).find("f0.txt"), std::string::npos);

  // A loop held up for minutes (the monotonic clock moved on with the wall
  // clock) was busy, not asleep: no gap. A machine asleep is one.
  clock.advance(200s);
  EXPECT_EQ(tick(), "");
  clock.set_utc(clock.now_utc() + 200s);
  EXPECT_EQ(tick(), "[corvane-agent] coverage gap (suspension): ~3 min\n");
}

// Quit writes the snapshot changes that wait for their second.
TEST_F(LoopTickTest, QuitWritesTheSnapshotStillWaiting) {
  saved_file("a.docx");
  tick();
  saved_file("b.docx");
  tick();
  EXPECT_EQ(load_file_snapshot(state->data_dir).size(), 1u);
  click("Quit Corvane");
  EXPECT_TRUE(control.exit_requested());
  EXPECT_EQ(load_file_snapshot(state->data_dir).size(), 2u);
}

TEST_F(LoopTickTest, SessionEndWritesWhatIsPendingSaysSoOnceAndExits) {
  saved_file("a.docx");
  tick();
  saved_file("b.docx");
  session_end.end("the X server :5 went away");
  const std::string said = tick();
  EXPECT_NE(said.find("file_save ext=.docx"), std::string::npos) << "the tick's own work is done first";
  EXPECT_NE(said.find("[corvane-agent] session ended (the X server :5 went away) — exiting\n"), std::string::npos)
      << said;
  EXPECT_TRUE(control.exit_requested());
  EXPECT_EQ(load_file_snapshot(state->data_dir).size(), 2u);
  session_end.end("SIGTERM received");
  EXPECT_EQ(session_end.ended(), std::optional<std::string>("the X server :5 went away")) << "the first reason stays";
}

TEST_F(LoopTickTest, PastesAreReadOnlyWhilePasteCaptureIsActive) {
  state->paste_capture_active = false;
  paste_tx->send(PasteObservation{"Word", std::nullopt, kStart, 3});
  EXPECT_EQ(tick(), "");
  EXPECT_TRUE(state->day_session.events.empty());
  state->paste_capture_active = true;
  EXPECT_EQ(tick(), "[corvane-agent] content_pasted dest=Word length=3\n");
}

TEST_F(LoopTickTest, RollsOverAtLocalMidnightOnce) {
  clock.set_utc(UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 3).time_since_epoch()) - 1s);
  state->last_tick = clock.now_utc();
  EXPECT_EQ(tick(), "");
  clock.advance(2s);
  EXPECT_EQ(tick(), "[corvane-agent] rolled over to a new day: 2026-03-03\n");
  EXPECT_EQ(tick(), "");
  EXPECT_TRUE(fs::exists(state->sessions_dir / "2026-03-03.events.jsonl"));
  EXPECT_EQ(tray.menus_set, 1);
}

TEST_F(LoopTickTest, RolloverFailureRepeatsUntilItWorks) {
  fs::remove_all(state->sessions_dir);
  testing::spit(state->sessions_dir, "a file where the folder belongs");
  clock.set_utc(kStart + 24h);
  state->last_tick = clock.now_utc();
  std::string out = tick();
  EXPECT_EQ(out.rfind("[corvane-agent] session rollover failed: ", 0), 0u) << out;
  EXPECT_EQ(tick(), out);
  fs::remove(state->sessions_dir);
  EXPECT_EQ(tick(), "[corvane-agent] rolled over to a new day: 2026-03-03\n");
}

TEST_F(LoopTickTest, MenuActionsWithoutIssuing) {
  EXPECT_EQ(click("Open verify page"), "");
  EXPECT_EQ(click("Reveal Corvane data folder"), "");
  EXPECT_EQ(launcher.opened, (std::vector<std::string>{"https://verify.corvane.app", state->data_dir.string()}));

  EXPECT_EQ(click("Start Corvane at login"), "[corvane-agent] start-at-login: enabled\n");
  EXPECT_TRUE(state->login_item);
  EXPECT_NE(find_menu_item(tray.menu, "✓ Start Corvane at login"), nullptr);
  // The same item clicked again within a tick is the same click.
  EXPECT_EQ(click("✓ Start Corvane at login"), "");
  std::this_thread::sleep_for(MenuEventQueue::kRepeatWindow);
  EXPECT_EQ(click("✓ Start Corvane at login"), "[corvane-agent] start-at-login: disabled\n");
  exe.reset();
  std::this_thread::sleep_for(MenuEventQueue::kRepeatWindow);
  EXPECT_EQ(click("Start Corvane at login"), "");

  state->paste_capture_active = false;
  ASSERT_TRUE(rebuild_menu(*state, platform, {}));
  EXPECT_EQ(click("⚠ Paste capture off (no X11 session) — receipts disabled. Fix…"),
            "[corvane-agent] paste capture is off: DISPLAY is unset, so there is no X11 session — to capture pastes, "
            "start Corvane from an X11 desktop session\n");
  EXPECT_EQ(notifier.all(), std::vector<std::string>{"Corvane: paste capture is off | DISPLAY is unset, so there is "
                                                     "no X11 session. To capture pastes, start Corvane from an X11 "
                                                     "desktop session."});
  EXPECT_EQ(launcher.opened.size(), 2u);  // nothing to open on Linux
  EXPECT_FALSE(state->paste_capture_active);

  state->menu_events->push("no-such-id");
  EXPECT_EQ(tick(), "");
  EXPECT_FALSE(control.exit_requested());
  click("Quit Corvane");
  EXPECT_TRUE(control.exit_requested());
}

TEST_F(LoopTickTest, EnrollSetsTheFlagRebuildsAtOnceAndTheOutcomeClearsIt) {
  ::setenv("CORVANE_ENROLL_URL", "", 1);  // the enrollment fails at once, before any request
  EXPECT_EQ(click("Enroll identity…"), "");
  EXPECT_TRUE(state->enrolling);
  EXPECT_NE(find_menu_item(tray.menu, "Enrolling… open browser to finish"), nullptr);
  // Its one outcome clears the flag and rebuilds the menu.
  std::string out;
  for (int i = 0; i < 200 && out.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    out = tick();
  }
  ::unsetenv("CORVANE_ENROLL_URL");
  EXPECT_EQ(out.rfind("[corvane-agent] enrollment failed: ", 0), 0u) << out;
  EXPECT_FALSE(state->enrolling);
  EXPECT_NE(find_menu_item(tray.menu, "Enroll identity…"), nullptr);
  EXPECT_TRUE(launcher.opened.empty()) << "no browser for an enrollment that could not start";

  state->enrolling = true;
  MenuAction enroll(Kind::Enroll);
  ::testing::internal::CaptureStderr();
  run_menu_action(enroll, *state, platform, control);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] enrollment already in progress\n");
}

}  // namespace
}  // namespace corvane
