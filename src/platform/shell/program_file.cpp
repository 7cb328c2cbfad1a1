/*
 * Reads the /proc/self/exe link once, keeps the result, and starts the program again through
 * execv. That call returns only on failure, so the second execv is the fallback for the first.
 */
#include "platform/shell/program_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::shell {

const std::filesystem::path& program_file() {
  static const std::filesystem::path file = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
  }();
  return file;
}

int exec_program(std::vector<std::string> args) {
  std::vector<char*> cargs;
  // These pointers refer into `args`, which must stay unchanged until the last execv.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  if (const auto& file = program_file(); !file.empty()) ::execv(file.c_str(), cargs.data());
  ::execv("/proc/self/exe", cargs.data());
  return errno;
}

}  // namespace platform::shell
