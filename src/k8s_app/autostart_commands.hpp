#pragma once
// Start at login, as the settings dialog reads and switches it: the two
// commands ask the start-at-login plugin, which the application handle
// carries.
#include "k8s_app/command_table.hpp"
#include "platform/error.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// The start-at-login backend of this application: an XDG autostart entry
// named after the application's identifier that starts this executable with
// no arguments. When no configuration folder or no own path can be found,
// every question fails with a text saying so.
std::shared_ptr<platform::shell::Autostart> application_autostart();

// Whether the application starts at login; a failed question reads as false.
bool autostart_enabled(platform::shell::Shell* app);
// Registers (true) or removes (false) the start at login and answers the
// state read back afterwards. A failure of the change answers the plugin's
// own text.
platform::Result<bool> set_autostart(platform::shell::Shell* app, bool enabled);

// Adds autostart_enabled and set_autostart.
void add_autostart_commands(CommandTable& table);

}  // namespace k8s_app
