// A running onboarding server for one test, on a thread of its own, with
// fake paste access, a recording launcher and a manual clock.
#pragma once

#include "fakes/fake_desktop.h"
#include "fakes/manual_clock.h"
#include "identity/welcome.h"
#include "identity_fixtures.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::testing {

// Each test owns one fixture with an identity-update channel, fakes passed to the server through
// services_, and at most one server thread. start launches that thread, and either wait_for_end or
// the destructor joins it.
class WelcomeServerFixture : public ::testing::Test {
 protected:
  WelcomeServerFixture() {
    auto [tx, rx] = make_channel<IdentityUpdate>();
    identity_tx_.emplace(std::move(tx));
    identity_rx_.emplace(std::move(rx));
  }
  // A server that is still running is first sent /api/done, because otherwise the join would block
  // until the server thread ends on its own. After wait_for_end has joined the thread, joinable()
  // is false and this step is skipped.
  ~WelcomeServerFixture() override {
    if (thread_.joinable()) {
      (void)client().Post("/api/done", headers(), "", "application/json");
      thread_.join();
    }
  }

  // Each call builds a fresh context that shares the one identity sender, so a test can change
  // fields such as data_dir before passing the context to start.
  WelcomeContext context() {
    return WelcomeContext{*identity_tx_,  dir_.path(),         dir_.path() / "identity.json",
                          agent_pubkey(), service_.base_url(), false};
  }

  // Starts the server and learns its address from the page it opens.
  void start(WelcomeContext ctx) {
    // Counting the pages opened so far lets start run several times in one test and wait only for
    // the page this server opens.
    const size_t opened_before = launcher_.opened().size();
    ended_ = false;
    thread_ = std::thread([this, ctx = std::move(ctx)]() mutable {
      // ended_status_ is stored before ended_, so a reader that sees ended_ as true also sees the
      // server's result.
      ended_status_ = run_welcome_server(std::move(ctx), services_).ok();
      ended_ = true;
    });
    page_address_ = launcher_.wait_for(opened_before + 1);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(page_address_.rfind(prefix, 0), 0u) << page_address_;
    const size_t slash = page_address_.find("/?t=", prefix.size());
    ASSERT_NE(slash, std::string::npos) << page_address_;
    port_ = std::stoi(page_address_.substr(prefix.size(), slash - prefix.size()));
    token_ = page_address_.substr(slash + 4);
    ASSERT_TRUE(is_uuid_v4(token_)) << page_address_;
  }
  void start() { start(context()); }

  // A new client is made per call, with a 10-second read timeout so a stalled server fails the
  // request instead of hanging the test.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"x-corvane-token", token_}}; }
  std::string state_json() {
    auto res = client().Get("/api/state", headers());
    // The sentinel matches no expected text, so wait_for_state keeps polling while the server does
    // not reply.
    return res ? res->body : "<no reply>";
  }
  // Polls /api/state until it contains text (at most 10 s).
  bool wait_for_state(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (state_json().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits up to 10 s for the server thread to end.
  bool wait_for_end() {
    // Polling ended_ before joining lets the test fail after about 10 s instead of blocking
    // forever.
    for (int i = 0; i < 1000 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended_) return false;
    thread_.join();
    return true;
  }

  ScopedRuntimeDir runtime_;
  TempDir dir_;
  TestEnrollService service_;
  RecordingLauncher launcher_;
  FakePasteAccess paste_access_;
  ManualClock clock_{*parse_rfc3339("2026-01-01T10:00:00Z")};
  WelcomeServices services_{launcher_, paste_access_, clock_, std::chrono::milliseconds(20)};
  std::optional<Sender<IdentityUpdate>> identity_tx_;
  std::optional<Receiver<IdentityUpdate>> identity_rx_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> ended_status_{false};
  std::string page_address_, token_;
  int port_ = 0;
};

}  // namespace corvane::testing
