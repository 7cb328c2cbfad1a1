#pragma once
// Start of the program in its window: logging, the shell with its plugins and
// grants, the settings the close handler reads, the tray, and the window from
// the application's configuration.
#include <string>
#include <vector>

namespace k8s_app {

struct WindowStart {
  bool test_commands = false;  // --test-commands: the bridge's test commands and the window probe
  std::vector<std::string> argv;  // replayed on restart
};

// True when a display is there to open the window on (starts GTK).
bool display_available();

int window_start(const WindowStart& start);

}  // namespace k8s_app
