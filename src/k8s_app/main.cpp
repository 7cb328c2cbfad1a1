/*
 * Parses the command line and hands over to the browser-served interface or the desktop window,
 * whose result becomes the exit code. Bad arguments exit with 2, a missing display with 1.
 */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_app/serve_start.hpp"
#include "k8s_app/window_start.hpp"
#include "platform/shell/serve.hpp"
#include "platform/version.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "orvu-k8s: %s\nusage: orvu-k8s [--version] [--serve [--port N]]\n", why);
  return 2;
}

// Digits must fill the whole text: "", "80x" and "70000" are refused, and `port` is written only
// on success.
bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  k8s_app::ServeStart start{platform::shell::kDefaultServePort};
  // Copied whole, program name included, before parsing, which starts at index 1.
  for (int i = 0; i < argc; ++i) start.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      std::printf("orvu-k8s %.*s\n", static_cast<int>(platform::kVersion.size()), platform::kVersion.data());
      return 0;
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      // "--port 8080" consumes the next argument, "--port=8080" drops its first seven characters.
      // A missing value becomes empty text, which parse_port refuses.
      std::string_view v = a == "--port" ? (i + 1 < argc ? std::string_view(argv[++i]) : std::string_view()) : a.substr(7);
      if (!parse_port(v, start.port)) return usage("--port needs a port number from 0 to 65535");
    } else if (a == "--test-commands") {
      start.test_commands = true;
    } else {
      return usage(("unknown argument " + std::string(a)).c_str());
    }
  }
  if (serve) return k8s_app::serve_start(start);
  // Checked only after the serve branch, so --serve works without a display.
  if (!k8s_app::display_available()) {
    std::fprintf(stderr, "orvu-k8s: no display to open the window on; use --serve to use the interface in a browser\n");
    return 1;
  }
  return k8s_app::window_start(k8s_app::WindowStart{start.test_commands, start.argv});
}
