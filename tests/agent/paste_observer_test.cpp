#include "agent/paste_observer.h"

#include "base/named_thread.h"
#include "fakes/fake_desktop.h"
#include "fakes/manual_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeyTap;
using testing::FakePasteAccess;
using testing::FakePasteboard;
using testing::ManualClock;

const UtcTime kT0 = UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch());

struct Fixture {
  FakeKeyTap tap;
  FakePasteAccess ax;
  FakePasteboard pasteboard;
  ManualClock clock{kT0};
  PasteObserverServices services() { return {tap, ax, pasteboard, clock}; }
};

TEST(PasteTapCallback, OnlyThePasteChord) {
  for (bool chord : {true, false}) {
    Fixture f;
    auto [tx, rx] = make_channel<PasteObservation>();
    paste_tap_callback(KeyDown{chord}, f.services(), tx);
    EXPECT_EQ(rx.try_recv().has_value(), chord);
  }
}

TEST(PasteTapCallback, FocusReadRules) {
  struct Case {
    FocusReads focus;
    PasteObservation expected;
  };
  const Case cases[] = {
      {{true, "Word", "Brief.docx"}, {"Word", "Brief.docx", kT0, 17}},
      {{true, "", "Brief.docx"}, {"", "Brief.docx", kT0, 17}},  // empty title stays empty
      {{true, std::nullopt, "Brief.docx"}, {"(unknown)", "Brief.docx", kT0, 17}},
      {{true, "Word", ""}, {"Word", std::nullopt, kT0, 17}},  // empty window title: absent
      {{true, "Word", std::nullopt}, {"Word", std::nullopt, kT0, 17}},
      {{false, "ignored", "ignored"}, {"(unknown)", std::nullopt, kT0, 17}},  // no focused application
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ax.set_focus(c.focus);
    f.pasteboard.copy(17);
    auto [tx, rx] = make_channel<PasteObservation>();
    paste_tap_callback(KeyDown{true}, f.services(), tx);
    EXPECT_EQ(rx.try_recv(), std::optional<PasteObservation>(c.expected));
  }
}

TEST(PasteObserver, ThreadSendsOneObservationPerKeyDownRepeatsIncluded) {
  Fixture f;
  f.ax.set_focus({true, "Word", "Brief.docx"});
  auto [tx, rx] = make_channel<PasteObservation>();
  ASSERT_TRUE(spawn_paste_observer(f.services(), std::move(tx)).ok());
  for (int i = 0; i < 3; ++i) f.tap.press(KeyDown{true});
  f.tap.press(KeyDown{false});
  f.tap.drain();
  int count = 0;
  while (rx.try_recv()) ++count;
  EXPECT_EQ(count, 3);
  f.tap.close();
  for (int i = 0; i < 200 && !rx.closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rx.closed()) << "the sender ends with the thread";
}

TEST(PasteObserver, AThreadThatCannotStartIsAnErrorAndLetsTheSenderGo) {
  Fixture f;
  auto [tx, rx] = make_channel<PasteObservation>();
  RefuseThreadStarts refuse("corvane-paste-observer");
  auto st = spawn_paste_observer(f.services(), std::move(tx));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "spawn paste observer thread: Resource temporarily unavailable");
  EXPECT_TRUE(rx.closed());
}

TEST(PasteObserver, ExitLinesWhenTheTapCannotBeInstalled) {
  struct Case {
    KeyEventTap::Outcome outcome;
    const char* line;
  };
  const Case cases[] = {
      {KeyEventTap::Outcome::tap_not_created,
       "[corvane-agent] paste observer exited: the X server gives no raw key events (XInput 2.1 and XKB)\n"},
      {KeyEventTap::Outcome::source_not_created,
       "[corvane-agent] paste observer exited: the X server refused raw key events\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    FakeKeyTap failing(c.outcome);
    auto [tx, rx] = make_channel<PasteObservation>();
    ::testing::internal::CaptureStderr();
    run_paste_observer({failing, f.ax, f.pasteboard, f.clock}, std::move(tx));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_TRUE(rx.closed());
  }
}

TEST(PasteObserver, TrustCheckPassesThePromptOn) {
  FakePasteAccess ax;
  EXPECT_FALSE(check_accessibility_trust(ax, true));
  ax.set_granted(true);
  EXPECT_TRUE(check_accessibility_trust(ax, false));
  EXPECT_EQ(ax.prompt_calls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace corvane
