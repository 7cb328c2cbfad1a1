/*
 * Sets HOME to absolute, relative, empty and unset values in turn and checks that only the
 * absolute one is used, with the user database answering otherwise.
 */
#include "platform/home_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/config_env.hpp"

namespace {

namespace fs = std::filesystem;
using orvu_test::EnvVar;

// The user database's home of the account running the test.
std::optional<fs::path> database_home() {
  const passwd* pw = ::getpwuid(::getuid());
  // getpwuid returns null when the account has no entry.
  if (!pw || !pw->pw_dir || !fs::path(pw->pw_dir).is_absolute()) return std::nullopt;
  return fs::path(pw->pw_dir);
}

TEST(HomeDir, HomeVariableWhenAbsoluteElseTheUserDatabase) {
  const struct {
    std::optional<std::string> home;
    std::optional<fs::path> want;  // nothing: the user database's answer
  } cases[] = {
      {"/tmp/some-home", fs::path("/tmp/some-home")},
      {"relative/home", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    // If the database has no absolute home either, the expected answer is itself empty.
    EXPECT_EQ(platform::user_home_dir(), c.want ? c.want : database_home()) << c.home.value_or("(unset)");
  }
}

}  // namespace
