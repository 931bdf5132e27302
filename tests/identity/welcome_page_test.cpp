// The onboarding page in real headless Chromium, against the real server.
#include "identity/welcome_page.h"

#include "base/json_write.h"
#include "webdriver.h"
#include "welcome_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;

// The browser and its profile are created once per suite in static members. Each test starts its
// own server and loads that server's page into the shared browser.
class WelcomePageTest : public testing::WelcomeServerFixture {
 protected:
  // On failure, start stores the reason in why_ and gives null. release hands ownership to the raw
  // static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    profile_ = new testing::TempDir();
    driver_ = testing::WebDriver::start(profile_->path() / "profile", &why_).release();
  }
  static void TearDownTestSuite() {
    // The driver is deleted before the temporary directory that holds its profile.
    delete driver_;
    driver_ = nullptr;
    delete profile_;
  }
  void SetUp() override {
    // With no browser, the test is skipped if no chromium program is found and fails otherwise;
    // both carry why_. GTEST_SKIP and FAIL return from SetUp, so start is never reached.
    if (!driver_) {
      if (!testing::find_program("chromium")) GTEST_SKIP() << why_;
      FAIL() << why_;
    }
    start();
    // As the user's browser comes: through the redirect file the server opened.
    driver_->navigate("file://" + launcher_.files().at(0));
    // Waits until the redirect has reached exactly the server's page address and the document has
    // finished loading. On timeout, the current location is printed.
    ASSERT_TRUE(driver_->wait_until("location.href === '" + page_address_ + "' && document.readyState === 'complete'"))
        << driver_->text_of("location.href");
  }
  testing::WebDriver& page() { return *driver_; }
  // The helpers text, classes, disabled and shown each evaluate a script expression on the element
  // with the given id. disabled is true only when the script's result reads exactly "true".
  std::string text(const std::string& id) {
    return page().text_of("document.getElementById('" + id + "').textContent");
  }
  std::string classes(const std::string& id) {
    return page().text_of("document.getElementById('" + id + "').className");
  }
  bool disabled(const std::string& id) {
    return page().text_of("document.getElementById('" + id + "').disabled") == "true";
  }
  bool shown(const std::string& id) {
    // An element counts as shown unless its computed display is none, so hiding by class or by
    // inline style is caught either way.
    return page().text_of("getComputedStyle(document.getElementById('" + id + "')).display") != "none";
  }
  void save_screenshot(const std::string& name) {
    const std::string png = page().screenshot_png();
    ASSERT_FALSE(png.empty());
    // A PNG file begins with one signature byte followed by the letters PNG. Bytes 1 to 3 confirm
    // the format before the image is written under the build directory.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    testing::write_file(std::filesystem::path(CORVANE_BUILD_DIR) / name, png);
  }

  static inline testing::TempDir* profile_ = nullptr;
  static inline testing::WebDriver* driver_ = nullptr;
  static inline std::string why_;
};

// The enroll button enables only when the trimmed invite has at least four characters and the
// trimmed organisation is not blank. "abc", "  abc  " and a blank organisation all keep it
// disabled, while "abcd" enables it.
TEST_F(WelcomePageTest, LoadsInItsInitialStateAndAppliesTheTypingRule) {
  EXPECT_EQ(page().text_of("document.title"), "Welcome to Corvane");
  // The page's own style, as its script, runs under its policy.
  EXPECT_EQ(page().text_of("getComputedStyle(document.body).backgroundColor"), "rgb(247, 248, 250)");
  EXPECT_EQ(classes("step-ax"), "step active");
  EXPECT_EQ(classes("ax-badge"), "badge warn");
  EXPECT_EQ(text("ax-badge"), "off");
  EXPECT_EQ(classes("step-enroll"), "step");
  EXPECT_EQ(text("enroll-badge"), "required");
  EXPECT_TRUE(disabled("enroll-btn"));
  EXPECT_TRUE(disabled("done-btn"));
  EXPECT_FALSE(shown("enroll-err"));
  EXPECT_FALSE(shown("closing"));
  EXPECT_EQ(page().text_of("document.getElementById('invite').placeholder"), "CRV-XXXX-XXXX");
  EXPECT_EQ(text("done-btn"), "You're set →");
  save_screenshot("welcome_page_initial.png");

  page().type("#invite", "abc");
  page().type("#org", "x");
  EXPECT_TRUE(disabled("enroll-btn")) << "three characters of invite";
  // type appends to the field, so "abc" followed by "d" gives "abcd". That is why the later steps
  // clear a field before typing again.
  page().type("#invite", "d");
  EXPECT_FALSE(disabled("enroll-btn"));
  page().clear("#invite");
  page().type("#invite", "  abc  ");
  EXPECT_TRUE(disabled("enroll-btn")) << "blanks do not count";
  page().clear("#org");
  page().type("#org", "   ");
  page().clear("#invite");
  page().type("#invite", "abcd");
  EXPECT_TRUE(disabled("enroll-btn")) << "a blank organisation";
}

// The enroll service answers with a certificate for the agent key, so enrollment can finish.
// Granting paste access then turns the first step's badge to on through the page's state polling.
TEST_F(WelcomePageTest, EnrollsThroughThePageAndFinishesWithDone) {
  service_.on_result([](auto&, httplib::Response& res) {
    res.set_content(testing::cert_json(testing::make_cert(testing::agent_pubkey())), "application/json");
  });
  paste_access_.set_granted(true);
  ASSERT_TRUE(page().wait_until("document.getElementById('ax-badge').textContent === 'on'"));
  EXPECT_EQ(classes("step-ax"), "step done");
  EXPECT_TRUE(disabled("done-btn")) << "not enrolled yet";

  // The values are padded and in lower case, to check the trimming and to check that the case is
  // kept in the request.
  page().type("#invite", "  crv-1234 ");
  page().type("#org", " Acme LLP ");
  page().click("#enroll-btn");
  ASSERT_TRUE(page().wait_until("document.getElementById('enroll-badge').textContent.startsWith('as ')"));
  EXPECT_EQ(text("enroll-badge"), "as Ada Lovelace (Lovelace & Co)");
  EXPECT_EQ(classes("enroll-badge"), "badge ok");
  EXPECT_EQ(classes("step-enroll"), "step done");
  EXPECT_TRUE(disabled("enroll-btn"));
  ASSERT_TRUE(page().wait_until("!document.getElementById('done-btn').disabled"));
  // The values sent are as typed (trimmed), not in the capitals shown.
  EXPECT_THAT(launcher_.wait_for(2), HasSubstr("&org=Acme+LLP&session_id="));
  EXPECT_THAT(launcher_.wait_for(2), ::testing::EndsWith("&invite=crv-1234"));
  // Besides updating the page, the installed identity must also reach the main loop's channel.
  auto update = identity_rx_->recv();
  ASSERT_TRUE(update && std::holds_alternative<IdentityInstalled>(*update));
  save_screenshot("welcome_page_enrolled.png");

  // Done swaps the button for the closing message. The server thread then ends and writes the
  // marker file.
  page().click("#done-btn");
  ASSERT_TRUE(page().wait_until("getComputedStyle(document.getElementById('closing')).display !== 'none'"));
  EXPECT_FALSE(shown("done-btn"));
  EXPECT_EQ(text("closing"), "Corvane is ready. You can close this tab.");
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(testing::read_file(dir_.path() / ".onboarded"), "onboarded\n");
}

TEST_F(WelcomePageTest, FailedEnrollmentOffersARetry) {
  launcher_.fail = true;  // the enrollment cannot open its start page
  page().type("#invite", "CRV-1");
  page().type("#org", "Acme");
  page().click("#enroll-btn");
  ASSERT_TRUE(page().wait_until("document.getElementById('enroll-badge').textContent === 'retry'"));
  EXPECT_EQ(classes("enroll-badge"), "badge warn");
  // The page shows the launcher's failure message, including its system error text, after the
  // "Enrollment failed:" prefix.
  EXPECT_EQ(text("enroll-err"), "Enrollment failed: open browser for enrollment: No such file or directory");
  EXPECT_TRUE(shown("enroll-err"));
  EXPECT_FALSE(disabled("enroll-btn"));
  save_screenshot("welcome_page_failed.png");
}

// The page against a server whose replies the test writes, for states the
// real server never reports and replies it gives only when a thread fails.
class ScriptedOnboarding {
 public:
  // Serves the real page HTML and two JSON endpoints whose bodies the test can replace at any
  // time. The handlers check no token, so "?t=scripted" in address() only satisfies the page's URL
  // shape.
  ScriptedOnboarding() {
    server_.Get("/", [](auto&, httplib::Response& res) {
      res.set_content(std::string(welcome_page_html()), "text/html; charset=utf-8");
    });
    server_.Get("/api/state",
                [this](auto&, httplib::Response& res) { res.set_content(get(state_), "application/json"); });
    server_.Post("/api/enroll",
                 [this](auto&, httplib::Response& res) { res.set_content(get(enroll_), "application/json"); });
    // The server binds to a free port before the listen thread starts, so port_ is known at once.
    // The loop then waits until the server is listening, so the first navigation does not race it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come first, because listen_after_bind only returns after it, and the join would
  // otherwise block.
  ~ScriptedOnboarding() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?t=scripted"; }
  void set_state(std::string json) { set(state_, std::move(json)); }
  void set_enroll_reply(std::string json) { set(enroll_, std::move(json)); }

 private:
  // get and set lock mu_ because the handlers read these strings on server threads while the test
  // thread replaces them.
  std::string get(const std::string& s) {
    std::lock_guard lock(mu_);
    return s;
  }
  void set(std::string& s, std::string v) {
    std::lock_guard lock(mu_);
    s = std::move(v);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string state_ =
      R"({"ax_trusted":false,"enrollment_started":false,"enrolled":false,"subject":null,"enrollment_error":null})";
  std::string enroll_ = R"({"ok":true})";
};

class ScriptedWelcomePageTest : public WelcomePageTest {
 protected:
  // The base SetUp starts the real server and loads its page, and then the browser moves to the
  // scripted server. The early return stops here if the base setup skipped or failed.
  void SetUp() override {
    WelcomePageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    page().navigate(scripted_.address());
    ASSERT_TRUE(page().wait_until("document.readyState === 'complete'"));
  }
  bool badge_becomes(const std::string& text) {
    return page().wait_until("document.getElementById('enroll-badge').textContent === " + json_string(text));
  }
  // Encodes the text as a JSON string literal, which is also a valid JavaScript string, so quotes
  // or backslashes in expected text cannot break the script.
  static std::string json_string(const std::string& s) {
    std::string out;
    append_json_string(out, s);
    return out;
  }
  ScriptedOnboarding scripted_;
};

// The cases run in order on one page, and each waits for the page's poll to pick up the new state.
// Enrolled with a null or empty subject reads "as you", and an error outranks enrolled. The last
// case leaves "boom" in place for the checks after the loop.
TEST_F(ScriptedWelcomePageTest, StateRepliesPickOneBranch) {
  struct Case {
    const char* name;
    std::string state;
    std::string badge, badge_classes;
    bool button_disabled;
  };
  const std::vector<Case> cases = {
      {"enrolled without subject",
       R"({"ax_trusted":true,"enrollment_started":true,"enrolled":true,"subject":null,"enrollment_error":null})",
       "as you", "badge ok", true},
      {"enrolled with a subject",
       R"({"ax_trusted":true,"enrollment_started":true,"enrolled":true,"subject":"Bo B","enrollment_error":null})",
       "as Bo B", "badge ok", true},
      {"enrolled with an empty subject",
       R"({"ax_trusted":true,"enrollment_started":true,"enrolled":true,"subject":"","enrollment_error":null})",
       "as you", "badge ok", true},
      {"an error wins over enrolled",
       R"({"ax_trusted":true,"enrollment_started":true,"enrolled":true,"subject":"Bo B","enrollment_error":"boom"})",
       "retry", "badge warn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_.set_state(c.state);
    ASSERT_TRUE(badge_becomes(c.badge));
    EXPECT_EQ(classes("enroll-badge"), c.badge_classes);
    EXPECT_EQ(disabled("enroll-btn"), c.button_disabled);
  }
  EXPECT_TRUE(shown("enroll-err"));
  EXPECT_EQ(text("enroll-err"), "Enrollment failed: boom");
}

TEST_F(ScriptedWelcomePageTest, AnEnrollErrorReplyIsShownAndReEnablesTheButton) {
  struct Case {
    std::string reply, shown;
  };
  // Escapes in the error field must come out unescaped on the page. A missing or empty error falls
  // back to a fixed message.
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"spawn enrollment thread: \"quoted\" \\ text"})",
       R"(spawn enrollment thread: "quoted" \ text)"},
      {R"({"ok":false})", "could not start enrollment"},
      {R"({"ok":false,"error":""})", "could not start enrollment"},
  };
  page().type("#invite", "CRV-1");
  page().type("#org", "Acme");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    scripted_.set_enroll_reply(c.reply);
    ASSERT_FALSE(disabled("enroll-btn"));
    page().click("#enroll-btn");
    ASSERT_TRUE(page().wait_until("document.getElementById('enroll-err').textContent === " + json_string(c.shown)));
    EXPECT_TRUE(shown("enroll-err"));
    ASSERT_TRUE(page().wait_until("!document.getElementById('enroll-btn').disabled"));
    // The scripted state still reports nothing started, so the badge stays at the page's own
    // in-progress text after each failed reply.
    EXPECT_EQ(text("enroll-badge"), "opening…") << "the state poll still reports nothing started";
  }
}

}  // namespace
}  // namespace corvane
