#include "agent/copy_capture.h"

#include "agent/temp_home.h"
#include "fakes/fake_desktop.h"
#include "fakes/manual_clock.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::FakeFrontmost;
using testing::FakePasteboard;
using testing::ManualClock;
using namespace std::chrono_literals;

struct SourceCase {
  std::optional<std::string> identifier, name, address;
  std::string expected;
};

TEST(CopySource, ClassifiesApplicationsAndBrowserHosts) {
  const SourceCase cases[] = {
      // AI host through a sub-domain and in capitals
      {"firefox", "Firefox", "https://Sub.CLAUDE.ai/chat/1", "claude.ai"},
      // an earlier host of an assistant maps onto its current one
      {"Chromium", "Chromium", "https://chat.openai.com/c/9", "chatgpt.com"},
      // a plain end-of-text match, no dot needed
      {"firefox", "Firefox", "https://notclaude.ai/", "claude.ai"},
      // other hosts keep their case, lose scheme, port and path
      {"firefox", "Firefox", "https://Example.COM:8443/a/b?q", "Example.COM"},
      // no "://": the whole text up to "/" and ":"
      {"firefox", "Firefox", "Favorites", "Favorites"},
      {"firefox", "Firefox", "about:blank", "about"},
      // file scheme: nothing between the second and third slash
      {"firefox", "Firefox", "file:///home/ada/a.pdf", ""},
      // a browser whose tab cannot be read: its name
      {"firefox", "Firefox", std::nullopt, "Firefox"},
      // non-browser application: its name, else its identifier
      {"Gedit", "Text Editor", std::nullopt, "Text Editor"},
      {"Gedit", std::nullopt, std::nullopt, "Gedit"},
      // nothing answered
      {std::nullopt, std::nullopt, std::nullopt, "(unknown)"},
  };
  for (const auto& c : cases) {
    FakeFrontmost frontmost;
    frontmost.set(FrontmostApp{c.identifier, c.name, std::nullopt}, c.address);
    EXPECT_EQ(copy_source(frontmost), c.expected) << c.identifier.value_or("-") << " " << c.address.value_or("-");
  }
}

class CopyStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_session(home.path() / "sessions", LocalDate{2026, 3, 2});
    ASSERT_TRUE(s.ok());
    session = std::move(*s);
    frontmost.set(kFirefox);
  }
  bool step() { return run_copy_step(CopyStep{pasteboard, frontmost, clock, change_count, last_ai_copy}, session); }
  void browsing(const std::string& url) { frontmost.set(kFirefox, url); }

  const FrontmostApp kFirefox{"firefox", "Firefox", 4242};
  testing::TempHome home;
  FakePasteboard pasteboard;
  FakeFrontmost frontmost;
  ManualClock clock{UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch()) + 9h};
  int64_t change_count = 0;
  std::optional<AiCopy> last_ai_copy;
  DaySession session;
};

TEST_F(CopyStepTest, UnchangedCountCostsOneQueryAndAsksNoApplication) {
  EXPECT_FALSE(step());
  EXPECT_EQ(pasteboard.queries(), 1);
  EXPECT_EQ(frontmost.query_count(), 0);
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

TEST_F(CopyStepTest, CopyWithoutTextTakesTheCountAsksTheApplicationRecordsNothing) {
  pasteboard.copy(0);
  EXPECT_FALSE(step());
  EXPECT_EQ(change_count, 1);
  EXPECT_EQ(frontmost.query_count(), 1);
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
