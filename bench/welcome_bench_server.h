// The real onboarding server on a thread of its own for the benchmarks,
// ended by Done; it learns the page address from what the server opens.
#pragma once

#include "base/crypto.h"
#include "fakes/temp_dir.h"
#include "identity/http_client.h"
#include "identity/welcome.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::bench {

// Keeps the first page address it is given: where the redirect file it is
// handed leads (the page address needs no HTML escapes).
class AddressLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    const std::string text = testing::slurp(std::string(target));
    const size_t at = text.find("href=\"");
    const std::string address = at == std::string::npos ? "" : text.substr(at + 6, text.find('"', at + 6) - at - 6);
    std::lock_guard lock(mu_);
    if (address_.empty()) address_ = address;
    cv_.notify_all();
    return ok_status();
  }
  std::string wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !address_.empty(); });
    return address_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string address_;
};

class GrantedPasteAccess : public PasteAccess {
 public:
  bool is_granted(bool) override { return true; }
  FocusReads read_focus() override { return {}; }
};

struct BenchWelcomeServer {
  explicit BenchWelcomeServer(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / name), services{launcher, paste_access, system_clock()} {
    std::filesystem::create_directories(dir);
    server = std::thread([this, tx = channel.first] {
      (void)run_welcome_server(WelcomeContext{tx, dir, dir / "identity.json", "k", "http://127.0.0.1:1", false},
                               services);
    });
    const std::string address = launcher.wait();
    base = address.substr(0, address.find("/?t="));
    token = address.substr(address.find("?t=") + 3);
  }
  ~BenchWelcomeServer() {
    (void)HttpClient::build(std::chrono::seconds(10))->post_json(base + "/api/done?t=" + token, "{}");
    server.join();
    std::filesystem::remove_all(dir);
  }
  int port() const { return std::stoi(base.substr(base.rfind(':') + 1)); }

  std::filesystem::path dir;
  AddressLauncher launcher;
  GrantedPasteAccess paste_access;
  std::pair<Sender<IdentityUpdate>, Receiver<IdentityUpdate>> channel = make_channel<IdentityUpdate>();
  WelcomeServices services;
  std::thread server;
  std::string base, token;
};

}  // namespace corvane::bench
