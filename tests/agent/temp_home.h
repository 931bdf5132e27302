// A temporary home directory for one test: HOME points at it while the
// object lives; removed afterwards.
#pragma once

#include "../fakes/temp_dir.h"  // also included from bench/

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::testing {

class TempHome {
 public:
  TempHome() : dir_("corvane-home") {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "Library/Application Support/Corvane"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace corvane::testing
