#pragma once
// Start at login: whether the program is registered to start when the user
// logs in, registering it and removing the registration. The three questions
// are all the application asks; how the registration is kept belongs to the
// backend (here an XDG autostart entry, a .desktop file in
// $XDG_CONFIG_HOME/autostart that the desktop session launches at login; on
// Windows it would be the per-user Run key).
//
// The "autostart" plugin carries the backend into the shell: its commands
// serve a page that is granted them, and the application's own commands reach
// the same backend through the application handle (autostart_of).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell {

// A failure carries its whole text in `detail` (the key "autostart.failed");
// that text is what the user sees.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

struct XdgAutostartEntry {
  std::filesystem::path folder;      // the autostart folder; created when missing
  std::string identifier;            // the file's name without ".desktop"
  std::string name;                  // the entry's Name
  std::filesystem::path executable;  // absolute; launched without arguments
};

// The value of an Exec key that runs `program` with no arguments: the path as
// one argument in double quotes, with ", `, $ and \ escaped by a backslash and
// % doubled (the Exec rules), and then the general escapes of a string value
// (\ as \\, line breaks and tabs as \n, \r, \t).
std::string desktop_exec_value(std::string_view program);

// The whole entry: [Desktop Entry] with Type, Name, Exec, Terminal and the
// session's enable flag.
std::string desktop_entry_text(const XdgAutostartEntry& entry);

// Enabled: the entry file exists and is not switched off by the desktop
// (Hidden=true, or X-GNOME-Autostart-enabled=false, in its main group).
// Enabling writes the file atomically (replacing any entry of that name);
// disabling removes it, and removing a missing entry succeeds.
std::shared_ptr<Autostart> xdg_autostart(XdgAutostartEntry entry);

// The user's autostart folder: XDG_CONFIG_HOME when it is an absolute path,
// else HOME (absolute) joined with ".config"; then "autostart". Nothing when
// neither gives one.
std::optional<std::filesystem::path> xdg_autostart_folder();

// The running program's absolute path.
Result<std::filesystem::path> current_executable();

// A backend whose every question fails with `text` (when the registration
// cannot be kept at all, e.g. without a configuration folder).
std::shared_ptr<Autostart> unavailable_autostart(std::string text);

// "autostart": enable, disable, is_enabled; permissions allow-enable,
// allow-disable, allow-is-enabled and "default" (all three). A failure
// rejects the call with the backend's text.
Plugin autostart_plugin(std::shared_ptr<Autostart> backend);

// Registers the plugin and keeps the backend for autostart_of().
void register_autostart(Shell& shell, std::shared_ptr<Autostart> backend);
// The backend registered with the shell; null before register_autostart().
std::shared_ptr<Autostart> autostart_of(const Shell& shell);

}  // namespace platform::shell
