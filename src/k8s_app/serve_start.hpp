#pragma once
// Start of the program in --serve mode: logging, the shell with its plugins
// and grants, and the loopback server.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace k8s_app {

struct ServeStart {
  std::uint16_t port;
  bool test_commands = false;  // --test-commands: the bridge's test commands and dialog answers
  std::vector<std::string> argv;  // replayed on restart
};

int serve_start(const ServeStart& start);

// Shared by both ways to start: the log sink with the default filter (or
// ORVU_LOG), and the page-load hook that writes "WebView-Navigation".
void install_logging();
void log_navigation(platform::shell::Shell& shell, const platform::shell::PageLoad& load);

}  // namespace k8s_app
