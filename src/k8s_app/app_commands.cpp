#include "k8s_app/app_commands.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/version.hpp"

namespace k8s_app {

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

platform::Error not_written(const std::string& path, std::string error) {
  return platform::Error::make("ipc.fileNotWritten", {{"path", path}, {"error", error}},
                               fmt::format("could not write {}: {}", path, error));
}

}  // namespace

platform::Result<void> write_text_file(std::string path, std::string contents) {
  // A path with a NUL byte cannot name a file; the system would see a shorter
  // one, so refuse it as the system does for invalid arguments.
  if (path.find('\0') != std::string::npos) return std::unexpected(not_written(path, os_error(EINVAL)));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(not_written(path, os_error(errno)));

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(not_written(path, os_error(err)));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(not_written(path, "failed to write whole buffer"));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A close that fails (a full disk on a network file system reports late) is
  // a failed write; EINTR on close must not be retried on Linux.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(not_written(path, os_error(errno)));
  return {};
}

void report_frontend_error(std::string message) { LOG_ERROR("frontend", message); }

void report_frontend_boot(std::string info) { LOG_INFO("frontend", "bundle loaded: " + info); }

std::string app_version() { return std::string(platform::kVersion); }

void add_app_commands(CommandTable& table) {
  table.add(sync_command("write_text_file", std::string(kModule), &write_text_file, text("path"), text("contents")));
  table.add(sync_command("report_frontend_error", std::string(kModule), &report_frontend_error, text("message")));
  table.add(sync_command("report_frontend_boot", std::string(kModule), &report_frontend_boot, text("info")));
  table.add(sync_command("app_version", std::string(kModule), &app_version));
}

}  // namespace k8s_app
