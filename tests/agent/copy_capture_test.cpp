#include "agent/copy_capture.h"

#include "agent/temp_home.h"
#include "fakes/fake_desktop.h"
#include "fakes/manual_clock.h"
#include "platform/macos/osascript_frontmost.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::FakeOsascript;
using testing::FakePasteboard;
using testing::ManualClock;
using namespace std::chrono_literals;

constexpr const char* kBundleScript =
    "tell application \"System Events\" to get bundle identifier of first process whose frontmost is true";
constexpr const char* kNameScript =
    "tell application \"System Events\" to get name of first process whose frontmost is true";
constexpr const char* kSafariScript = "tell application \"Safari\" to get URL of current tab of front window";
constexpr const char* kChromeScript = "tell application \"Google Chrome\" to get URL of active tab of front window";

struct SourceCase {
  std::optional<std::string> bundle, name, url_script, url;
  std::string expected;
};

TEST(CopySource, ClassifiesApplicationsAndBrowserHosts) {
  const SourceCase cases[] = {
      // AI host through a sub-domain and in capitals
      {"com.apple.Safari", "Safari", kSafariScript, "https://Sub.CLAUDE.ai/chat/1", "claude.ai"},
      // an earlier host of an assistant maps onto its current one
      {"com.google.Chrome", "Google Chrome", kChromeScript, "https://chat.openai.com/c/9", "chatgpt.com"},
      // a plain end-of-text match, no dot needed
      {"com.apple.Safari", "Safari", kSafariScript, "https://notclaude.ai/", "claude.ai"},
      // other hosts keep their case, lose scheme, port and path
      {"com.apple.Safari", "Safari", kSafariScript, "https://Example.COM:8443/a/b?q", "Example.COM"},
      // no "://": the whole text up to "/" and ":"
      {"com.apple.Safari", "Safari", kSafariScript, "Favorites", "Favorites"},
      {"com.apple.Safari", "Safari", kSafariScript, "about:blank", "about"},
      // file scheme: nothing between the second and third slash
      {"com.apple.Safari", "Safari", kSafariScript, "file:///Users/ada/a.pdf", ""},
      // a browser whose tab cannot be read: its name
      {"com.apple.Safari", "Safari", std::nullopt, std::nullopt, "Safari"},
      // non-browser application: its name, else its bundle identifier
      {"com.apple.TextEdit", "TextEdit", std::nullopt, std::nullopt, "TextEdit"},
      {"com.apple.TextEdit", std::nullopt, std::nullopt, std::nullopt, "com.apple.TextEdit"},
      // the bundle identifier is compared exactly
      {"com.apple.safari", "Safari", kSafariScript, "https://claude.ai/", "Safari"},
      // every script failing
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "(unknown)"},
  };
  for (const auto& c : cases) {
    FakeOsascript osa;
    if (c.bundle) osa.answer(kBundleScript, *c.bundle + "\n");
    if (c.name) osa.answer(kNameScript, "  " + *c.name + "\n");
    if (c.url_script) osa.answer(*c.url_script, *c.url + "\n");
    OsascriptFrontmost frontmost(osa);
    EXPECT_EQ(copy_source(frontmost), c.expected) << c.bundle.value_or("-") << " " << c.url.value_or("-");
  }
}

class CopyStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_session(home.path() / "sessions", LocalDate{2026, 3, 2});
    ASSERT_TRUE(s.ok());
    session = std::move(*s);
    osa.answer(kBundleScript, "com.apple.Safari");
    osa.answer(kNameScript, "Safari");
  }
  bool step() { return run_copy_step(CopyStep{pasteboard, frontmost, clock, change_count, last_ai_copy}, session); }
  void browsing(const std::string& url) { osa.answer(kSafariScript, url); }

  testing::TempHome home;
  FakePasteboard pasteboard;
  FakeOsascript osa;
  OsascriptFrontmost frontmost{osa};
  ManualClock clock{UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch()) + 9h};
  int64_t change_count = 0;
  std::optional<AiCopy> last_ai_copy;
  DaySession session;
};

TEST_F(CopyStepTest, UnchangedCountCostsOneQueryAndRunsNoScript) {
  EXPECT_FALSE(step());
  EXPECT_EQ(pasteboard.queries(), 1);
  EXPECT_TRUE(osa.ran.empty());
}

// A second copy landing just after the step read the pasteboard: each copy
// is recorded once, with its own length.
TEST_F(CopyStepTest, CopyLandingRightAfterTheReadingIsTheNextTicksOwn) {
  browsing("https://Example.org/");
  pasteboard.copy(12);
  pasteboard.copy_after_next_reading(40000);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());
  EXPECT_FALSE(step());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] content_copied source=Example.org length=12\n"
            "[corvane-agent] content_copied source=Example.org length=40000\n");
  EXPECT_EQ(change_count, 2);
  ASSERT_EQ(session.events.size(), 2u);
  EXPECT_EQ(std::get<ContentCopied>(session.events[1].kind).length, 40000u);
}

TEST_F(CopyStepTest, CopyWithoutTextTakesTheCountRunsTheScriptsRecordsNothing) {
  pasteboard.copy(0);
  EXPECT_FALSE(step());
  EXPECT_EQ(change_count, 1);
  EXPECT_EQ(osa.ran.size(), 3u);
  EXPECT_TRUE(session.events.empty());
}

TEST_F(CopyStepTest, AiCopyIsTaggedAndRememberedAnOtherCopyLeavesIt) {
  browsing("https://www.Perplexity.AI/search");
  pasteboard.copy(120);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(step());
  clock.advance(5s);
  browsing("https://Example.org/");
  pasteboard.copy(7);
  EXPECT_TRUE(step());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] content_copied source=perplexity.ai [AI source] length=120\n"
            "[corvane-agent] content_copied source=Example.org length=7\n");
  ASSERT_EQ(session.events.size(), 2u);
  EXPECT_EQ(std::get<ContentCopied>(session.events[0].kind), (ContentCopied{"perplexity.ai", 120}));
  ASSERT_TRUE(last_ai_copy.has_value());
  EXPECT_EQ(last_ai_copy->source, "perplexity.ai");
  EXPECT_EQ(last_ai_copy->at, clock.now_utc() - 5s);
  // on disk too
  EXPECT_NE(testing::slurp(home.path() / "sessions/2026-03-02.events.jsonl")
                .find("\"kind\":{\"kind\":\"content_copied\",\"source_app\":\"perplexity.ai\",\"length\":120}"),
            std::string::npos);
}

TEST_F(CopyStepTest, FailedRecordingPrintsItsLineAndIsNotRetried) {
  session.file = SessionFile(UniqueFd(), false, HeldBounds{0, 0});  // no descriptor and no room: events are lost
  browsing("https://claude.ai/");
  pasteboard.copy(3);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(step());
  EXPECT_FALSE(step());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] could not write the session file: Bad file descriptor — 0 event(s) held, further ones "
            "are lost until it can be written and a coverage gap stands in their place\n"
            "[corvane-agent] session record failed: events could not be recorded: Bad file descriptor\n");
  EXPECT_FALSE(last_ai_copy.has_value());
  EXPECT_TRUE(session.events.empty());
}

}  // namespace
}  // namespace corvane
