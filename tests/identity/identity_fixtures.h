// Shared pieces of the identity tests: a real enrollment service on the
// loopback interface, a thread-safe launcher, certificates and folders.
#pragma once

#include "base/crypto.h"
#include "base/datetime.h"
#include "fakes/temp_dir.h"
#include "platform/launcher.h"
#include "receipts/identity.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// 36 characters 8-4-4-4-12 of lower-case hex, version 4, RFC 9562 variant.
inline bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The value of name= in a URL's query ("" when absent).
inline std::string query_value(std::string_view url, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (size_t at = url.find(key); at != std::string_view::npos; at = url.find(key, at + 1)) {
    if (at == 0 || url[at - 1] == '?' || url[at - 1] == '&') {
      std::string_view rest = url.substr(at + key.size());
      return std::string(rest.substr(0, rest.find('&')));
    }
  }
  return {};
}

// The agent's key in every test.
inline SigningKey agent_key() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return SigningKey::from_seed(seed);
}
inline std::string agent_pubkey() { return base64_encode(agent_key().public_key()); }

inline IdentityCertificate make_cert(std::string pubkey, std::string_view issued = "2026-01-01T10:00:00Z",
                                     std::string_view expires = "2026-01-01T11:00:00Z") {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Lovelace & Co", std::nullopt};
  c.claim.public_key_b64 = std::move(pubkey);
  c.claim.issuer = "Test Service";
  c.claim.issuer_pubkey_b64 = "aXNzdWVy";
  c.claim.enrollment_method = "email";
  c.claim.issued_at = *parse_rfc3339(issued);
  c.claim.expires_at = *parse_rfc3339(expires);
  c.issuer_signature_b64 = "c2ln";
  return c;
}

inline std::string cert_json(const IdentityCertificate& c) {
  std::string out;
  write_identity_certificate_json(c, out);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Where a redirect page leads: its link's address, unescaped ("" when it
// has none).
inline std::string redirect_target(std::string_view page) {
  const size_t at = page.find("<a href=\"");
  if (at == std::string_view::npos) return {};
  std::string_view escaped = page.substr(at + 9);
  escaped = escaped.substr(0, escaped.find('"'));
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (escaped.substr(i).starts_with(entity)) {
        out += c;
        i += std::string_view(entity).size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += escaped[i];
  }
  return out;
}

// Records every target as a browser would reach it: a redirect file by the
// address it leads to (read at once, before the file is removed), anything
// else as given. Thread-safe, since enrollments open from their own threads.
class RecordingLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    std::lock_guard lock(mu_);
    files_.emplace_back(target);
    const bool file = target.starts_with("/");
    opened_.push_back(file ? redirect_target(read_file(std::string(target))) : std::string(target));
    cv_.notify_all();
    if (fail) return Error("No such file or directory");
    return ok_status();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // The targets as given.
  std::vector<std::string> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  // Waits up to 10 s for the n-th target.
  std::string wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_.size() >= n; });
    return opened_.size() >= n ? opened_[n - 1] : std::string();
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_, files_;
};

// A stand-in enrollment service: a real HTTP server on 127.0.0.1. Each
// endpoint answers through a settable handler; every request is recorded.
class TestEnrollService {
 public:
  struct Seen {
    std::string method, target, body, content_type;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestEnrollService() {
    server_.Get("/enroll/result", [this](const httplib::Request& q, httplib::Response& r) { dispatch(result_, q, r); });
    server_.Post("/enroll/renew", [this](const httplib::Request& q, httplib::Response& r) { dispatch(renew_, q, r); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestEnrollService() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void on_result(Handler h) {
    std::lock_guard lock(mu_);
    result_ = std::move(h);
  }
  void on_renew(Handler h) {
    std::lock_guard lock(mu_);
    renew_ = std::move(h);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void dispatch(Handler& h, const httplib::Request& q, httplib::Response& r) {
    Handler copy;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({q.method, q.target, q.body, q.get_header_value("Content-Type")});
      copy = h;
    }
    if (copy)
      copy(q, r);
    else
      r.status = 404;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler result_, renew_;
  std::vector<Seen> seen_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private XDG_RUNTIME_DIR for one test, where redirect files go.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() : env_("XDG_RUNTIME_DIR", dir_.path().c_str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"corvane-runtime"};
  ScopedEnv env_;
};

}  // namespace corvane::testing
