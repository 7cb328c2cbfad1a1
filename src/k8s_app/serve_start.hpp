#pragma once
// Start of the program in --serve mode: logging, the shell with its plugins
// and grants, and the loopback server.
#include <cstdint>
#include <string>
#include <vector>

namespace k8s_app {

struct ServeStart {
  std::uint16_t port;
  bool test_commands = false;  // --test-commands: the bridge's test commands and dialog answers
  std::vector<std::string> argv;  // replayed on restart
};

int serve_start(const ServeStart& start);

}  // namespace k8s_app
