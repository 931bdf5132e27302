// A minimal WebDriver client for the page tests: starts chromedriver on a
// free loopback port, opens one headless Chromium session and speaks the
// W3C WebDriver protocol to it over libcurl. Every wait is bounded.
#pragma once

#include "base/crypto.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"

#include <curl/curl.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The POSIX environment block, passed on so the spawned driver inherits the test's environment.
extern char** environ;

namespace corvane::testing {

// Returns the first executable match, searching these three directories in order, or nullopt if
// none holds one.
inline std::optional<std::filesystem::path> find_program(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/usr/lib/chromium", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Owns one spawned driver process and at most one browser session on it. Every request goes
// through call(), and the session calls add the session id to the path.
class WebDriver {
 public:
  // Empty when chromium or chromedriver is missing, or the session fails.
  static std::unique_ptr<WebDriver> start(const std::filesystem::path& profile_dir, std::string* why) {
    auto chromium = find_program("chromium");
    auto driver = find_program("chromedriver");
    if (!chromium || !driver) {
      *why = "chromium or chromedriver is not installed";
      return nullptr;
    }
    // The constructor is private, so new is used instead of make_unique.
    auto wd = std::unique_ptr<WebDriver>(new WebDriver());
    // The port is chosen before the driver starts, because the driver is told to listen on it.
    wd->port_ = free_port();
    std::string port_arg = "--port=" + std::to_string(wd->port_);
    std::vector<char*> argv{const_cast<char*>(driver->c_str()), port_arg.data(), nullptr};
    // If any later step fails, returning nullptr destroys wd; its destructor then sees pid_ set
    // and terminates and reaps the driver.
    if (posix_spawn(&wd->pid_, driver->c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      *why = "chromedriver did not start";
      return nullptr;
    }
    bool ready = false;
    // Polls /status up to 200 times, 50 ms apart (about 10 s), until value.ready is true.
    for (int i = 0; i < 200 && !ready; ++i) {
      auto status = wd->call("GET", "/status", "");
      ready = status && status->find("value") && status->find("value")->find("ready") &&
              status->find("value")->find("ready")->as_bool();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
      *why = "chromedriver did not become ready";
      return nullptr;
    }
    // Each loop entry ends with a comma, and the user-data-dir entry after the loop closes the
    // list, so the array stays valid JSON.
    std::string args = "[";
    for (std::string a : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--disable-dev-shm-usage", "--window-size=900,1300"}) {
      append_json_string(args, a);
      args += ',';
    }
    append_json_string(args, "--user-data-dir=" + profile_dir.string());
    args += ']';
    // The four closing braces added below close chromeOptions, alwaysMatch, capabilities and the
    // outer object.
    std::string caps = R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":)";
    append_json_string(caps, chromium->string());
    caps += R"(,"args":)" + args + "}}}}";
    auto session = wd->call("POST", "/session", caps);
    // A reply without value.sessionId, or no reply at all, means the session was not created.
    const JsonValue* value = session ? session->find("value") : nullptr;
    const JsonValue* id = value ? value->find("sessionId") : nullptr;
    if (!id) {
      *why = "no WebDriver session: " + (session ? to_compact_json(*session) : std::string("no reply"));
      return nullptr;
    }
    wd->session_ = id->as_string();
    return wd;
  }

  // The session is deleted first, while the driver still runs; then the driver gets SIGTERM and is
  // reaped so no zombie remains.
  ~WebDriver() {
    if (!session_.empty()) (void)call("DELETE", "/session/" + session_, "");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Navigation errors are ignored; callers are expected to detect a failed load with wait_until.
  void navigate(const std::string& url) {
    std::string body = R"({"url":)";
    append_json_string(body, url);
    body += '}';
    (void)session_call("POST", "/url", body);
  }

  // The script's return value (the script is a function body).
  JsonValue execute(const std::string& script) {
    // Uses the W3C synchronous script call with no arguments; any failure yields a default
    // JsonValue.
    std::string body = R"({"script":)";
    append_json_string(body, script);
    body += R"(,"args":[]})";
    auto r = session_call("POST", "/execute/sync", body);
    const JsonValue* v = r ? r->find("value") : nullptr;
    return v ? *v : JsonValue();
  }
  std::string text_of(const std::string& js_expression) {
    // Wrapping the expression in String() makes any result a string, so "<error>" marks only a
    // failed call.
    JsonValue v = execute("return String(" + js_expression + ");");
    return v.type() == JsonType::string ? v.as_string() : std::string("<error>");
  }
  // Polls a JavaScript condition every 50 ms for at most 10 s.
  bool wait_until(const std::string& js_condition) {
    // Boolean() turns any result into true or false, and only a boolean true ends the wait early.
    for (int i = 0; i < 200; ++i) {
      JsonValue v = execute("return Boolean(" + js_condition + ");");
      if (v.type() == JsonType::boolean && v.as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A real click and real typing through the browser's input pipeline.
  void click(const std::string& css) { (void)session_call("POST", "/element/" + element(css) + "/click", "{}"); }
  // Sends the text as the element's keystrokes; a selector with no match fails inside the driver
  // and is ignored here.
  void type(const std::string& css, const std::string& text) {
    std::string body = R"({"text":)";
    append_json_string(body, text);
    body += '}';
    (void)session_call("POST", "/element/" + element(css) + "/value", body);
  }
  void clear(const std::string& css) { (void)session_call("POST", "/element/" + element(css) + "/clear", "{}"); }

  // The page as PNG bytes.
  std::string screenshot_png() {
    // The driver returns the PNG as base64 inside value; any failure along the way gives an empty
    // string.
    auto r = session_call("GET", "/screenshot", "");
    const JsonValue* v = r ? r->find("value") : nullptr;
    if (!v || v->type() != JsonType::string) return {};
    auto bytes = base64_decode(v->as_string());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  WebDriver() = default;

  // Binding port 0 on loopback lets the kernel choose a free port, getsockname reads that port
  // back, and the socket is closed so the driver can bind it.
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // A found element arrives as an object whose single member holds the element id. On failure the
  // id becomes "missing", so the later element request fails inside the driver.
  std::string element(const std::string& css) {
    std::string body = R"({"using":"css selector","value":)";
    append_json_string(body, css);
    body += '}';
    auto r = session_call("POST", "/element", body);
    const JsonValue* v = r ? r->find("value") : nullptr;
    if (!v || v->type() != JsonType::object || v->members().empty()) return "missing";
    return v->members()[0].second.as_string();
  }

  // Adds the session prefix; this is valid only after start has stored session_.
  std::optional<JsonValue> session_call(const std::string& method, const std::string& path, const std::string& body) {
    return call(method, "/session/" + session_ + path, body);
  }

  // libcurl write callback: it appends size * n bytes and returns that count, since returning less
  // would abort the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  // A fresh easy handle is used per request, so nothing is shared between calls. Transport
  // failures and non-JSON replies both give nullopt, so callers cannot tell them apart.
  std::optional<JsonValue> call(const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    if (!c) return std::nullopt;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // No signals, so libcurl can run on any test thread, and each request is capped at 60 s.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Loopback requests must bypass any proxy set in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    // Only POST sends a body; GET and DELETE go out without one.
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return std::nullopt;
    auto v = parse_json_value(reply);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  // pid_ of -1 means no child to stop; an empty session_ means no session to delete.
  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace corvane::testing
