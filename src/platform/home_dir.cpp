/*
 * Tries the HOME variable first and the user database entry of the real user id second, and takes
 * either only when it is an absolute path.
 */
#include "platform/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir)
    return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

std::optional<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) return fs::path(home);
  auto db_home = home_from_user_database();
  if (db_home && fs::path(*db_home).is_absolute()) return fs::path(*db_home);
  return std::nullopt;
}

}  // namespace platform
