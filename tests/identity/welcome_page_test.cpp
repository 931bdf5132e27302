// The onboarding page in real headless Chromium, against the real server.
#include "identity/welcome_page.h"

#include "webdriver.h"
#include "welcome_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;

class WelcomePageTest : public testing::WelcomeServerFixture {
 protected:
  static void SetUpTestSuite() {
    profile_ = new testing::TempDir();
    driver_ = testing::WebDriver::start(profile_->path() / "profile", &why_).release();
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    delete profile_;
  }
  void SetUp() override {
    if (!driver_) {
      if (!testing::find_program("chromium")) GTEST_SKIP() << why_;
      FAIL() << why_;
    }
    start();
    driver_->navigate(page_address_);
    ASSERT_TRUE(driver_->wait_until("document.readyState === 'complete'"));
  }
  testing::WebDriver& page() { return *driver_; }
  std::string text(const std::string& id) { return page().text_of("document.getElementById('" + id + "').textContent"); }
  std::string classes(const std::string& id) { return page().text_of("document.getElementById('" + id + "').className"); }
  bool disabled(const std::string& id) { return page().text_of("document.getElementById('" + id + "').disabled") == "true"; }
  bool shown(const std::string& id) {
    return page().text_of("getComputedStyle(document.getElementById('" + id + "')).display") != "none";
  }
  void save_screenshot(const std::string& name) {
    const std::string png = page().screenshot_png();
    ASSERT_FALSE(png.empty());
    ASSERT_EQ(png.substr(1, 3), "PNG");
    testing::write_file(std::filesystem::path(CORVANE_BUILD_DIR) / name, png);
  }

  static inline testing::TempDir* profile_ = nullptr;
  static inline testing::WebDriver* driver_ = nullptr;
  static inline std::string why_;
};

TEST_F(WelcomePageTest, LoadsInItsInitialStateAndAppliesTheTypingRule) {
  EXPECT_EQ(page().text_of("document.title"), "Welcome to Corvane");
  EXPECT_EQ(classes("step-ax"), "step active");
  EXPECT_EQ(classes("ax-badge"), "badge pending");
  EXPECT_EQ(text("ax-badge"), "pending");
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

TEST_F(WelcomePageTest, EnrollsThroughThePageAndFinishesWithDone) {
  service_.on_result([](auto&, httplib::Response& res) {
    res.set_content(testing::cert_json(testing::make_cert(testing::agent_pubkey())), "application/json");
  });
  accessibility_.set_trusted(true);
  ASSERT_TRUE(page().wait_until("document.getElementById('ax-badge').textContent === 'granted'"));
  EXPECT_EQ(classes("step-ax"), "step done");
  EXPECT_TRUE(disabled("done-btn")) << "not enrolled yet";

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
  auto update = identity_rx_->recv();
  ASSERT_TRUE(update && std::holds_alternative<IdentityInstalled>(*update));
  save_screenshot("welcome_page_enrolled.png");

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
  EXPECT_EQ(text("enroll-err"), "Enrollment failed: open browser for enrollment: No such file or directory");
  EXPECT_TRUE(shown("enroll-err"));
  EXPECT_FALSE(disabled("enroll-btn"));
  save_screenshot("welcome_page_failed.png");
}

}  // namespace
}  // namespace corvane
