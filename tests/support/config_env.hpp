#pragma once
// Test support for code that works on the user's configuration directory: a
// private home with XDG_CONFIG_HOME inside it for one test, file helpers and
// capture of the log lines the code writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/log.hpp"

namespace orvu_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A script the test runs: readable, writable and executable by the owner only.
inline void spit_executable(const fs::path& p, std::string_view text) {
  spit(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

inline std::string fixture(const std::string& rel) { return slurp(fs::path(ORVU_FIXTURES_DIR) / rel); }

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory per test: root/home is HOME, root/home/.config is
// XDG_CONFIG_HOME (`base`). Removed at the end.
class TempConfig {
 public:
  TempConfig()
      : root(fresh_root()),
        home(root / "home"),
        base(home / ".config"),
        home_var_("HOME", home.string()),
        xdg_var_("XDG_CONFIG_HOME", base.string()) {
    fs::create_directories(home);
  }
  ~TempConfig() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  const fs::path root;
  const fs::path home;
  const fs::path base;

 private:
  static fs::path fresh_root() {
    auto r = fs::temp_directory_path() / ("orvu-cfg-" + std::to_string(::getpid()) + "-" + test_name());
    fs::remove_all(r);
    return r;
  }
  static std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& c : n)
      if (c == '/') c = '_';
    return n;
  }
  EnvVar home_var_;
  EnvVar xdg_var_;
};

// Captures every log record written while it is alive (all levels, no colour).
class LogCapture {
 public:
  LogCapture() {
    platform::log::install(platform::log::Filter({{"", platform::log::Level::Trace}}), false);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

}  // namespace orvu_test
