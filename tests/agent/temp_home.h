// A temporary home directory for one test: HOME points at it while the
// object lives; removed afterwards.
#pragma once

#include "../fakes/temp_dir.h"  // also included from bench/

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class TempHome {
 public:
  TempHome() : dir_("corvane-home") {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
    // The folders follow HOME, not the environment of whoever runs the tests.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      if (const char* old = std::getenv(v)) old_xdg_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  ~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    for (const auto& [name, value] : old_xdg_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / ".local/share/Corvane"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::vector<std::pair<std::string, std::string>> old_xdg_;
};

}  // namespace corvane::testing
