#pragma once
// The window backend of the shell: a GTK window with a WebKitGTK web view that
// shows the embedded interface through the application's own scheme and
// carries the command bridge through a script message handler. The same
// Shell, plugins and bridge frames as --serve (BRIDGE.md); only the transport
// and the native services (dialogs, notifications, tray) differ.
//
// Every GTK and WebKit call happens on the main thread, which runs the GLib
// main loop; the Shell's executor must be that thread's executor
// (runtime::GlibMainThread), so asynchronous answers come back there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window_logic.hpp"

namespace platform::shell {

// Starts GTK on the display of the environment. False when there is no
// display to open (the program then offers --serve). Call once, on the main
// thread, before any other GTK call.
bool start_gtk();

struct WindowOptions {
  WindowConfig window;
  // Names the application's data folders (the web view's storage lives in
  // $XDG_DATA_HOME/<identifier>/webview).
  std::string identifier;
  // The window's icon (title bar, task switcher); none: the system's default.
  std::optional<WindowIcon> icon;
  // The program's arguments, replayed on restart.
  std::vector<std::string> argv;
  // Test switch: once the page has loaded, drive it once through the bridge
  // (a command round trip, a channel, a notification, the page's security
  // policy, its local storage) and log the outcome as "window probe".
  bool test_probe = false;
  // Runs once on the main thread when the window exists, before the loop
  // runs: the place for the tray.
  std::function<void(Backend&)> on_ready;
};

// The folder of the web view's persistent data (local storage, caches of the
// page) for an application identifier.
std::filesystem::path web_data_dir(const std::string& identifier);

// GtkFileChooserNative for "open" and "save"; message boxes are refused (the
// page is never granted them).
std::shared_ptr<DialogBackend> native_dialogs();

// Desktop notifications through libnotify. Permission is granted while a
// notification server is on (or can be started on) the session bus.
std::shared_ptr<NotificationBackend> desktop_notifications(const std::string& app_name);

// Opens the window and runs the main loop until the application exits (the
// process plugin, SIGINT or SIGTERM, a close the close handler lets through).
// Returns the exit code.
int run_window(Shell& shell, WindowOptions options);

}  // namespace platform::shell
