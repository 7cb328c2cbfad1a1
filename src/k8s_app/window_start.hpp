#pragma once
// The window half of the start: the shell on the GLib main loop, the settings
// the close handler reads, the tray, and the window from the application's
// configuration.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

struct WindowRun {
  bool test_commands = false;     // --test-commands: the bridge's test commands and the window probe
  std::vector<std::string> argv;  // replayed on restart
  // Registers the plugins, hooks, command handler and grants (the part both
  // backends share); an exit code ends the start.
  std::function<std::optional<int>(platform::shell::Shell&, std::shared_ptr<platform::shell::DialogBackend>,
                                   std::shared_ptr<platform::shell::NotificationBackend>)>
      assemble;
};

// True when a display is there to open the window on (starts GTK).
bool window_display_available();

// Runs the window until the application ends; returns the exit code.
int run_window_app(const WindowRun& run);

}  // namespace k8s_app
