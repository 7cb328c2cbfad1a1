#pragma once
// The tray icon and the main window's close: the application lives on in the
// tray after its window is closed (while the settings' tray flag is on), and
// the tray brings the window back or ends the application.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/tray.hpp"

namespace k8s_app {

// The product's display name: the tray's tooltip and the window's title.
inline constexpr std::string_view kProductName = "orvu k8s";
// The application's identifier: names its data folders, its tray and its
// start-at-login entry.
inline constexpr std::string_view kAppIdentifier = "dev.zelto.orvu.k8s";

// "show" then "quit", labelled from "tray.show" and "tray.quit" in the
// catalogue's language of this moment.
std::vector<platform::shell::TrayItem> tray_menu_items();

// The whole tray description with its handlers bound to `app`.
platform::shell::TrayConfig tray_config(platform::shell::Shell& app);

using TrayBackend =
    std::function<platform::Result<std::unique_ptr<platform::shell::Tray>>(platform::shell::TrayConfig)>;

// Builds the tray once, at launch, whatever the tray flag says: the labels
// take the catalogue's language of this moment, so it runs after the settings
// have set it. A tray that cannot be built is logged and the start goes on
// without one (null).
std::unique_ptr<platform::shell::Tray> build_tray(platform::shell::Shell& app, const TrayBackend& backend);

// A released single left click shows the window; every other pointer event
// is ignored.
void on_tray_icon_event(platform::shell::Shell& app, const platform::shell::TrayPointerEvent& event);
// "show" shows the window, "quit" ends the application with exit code 0;
// other ids are ignored.
void on_tray_menu_event(platform::shell::Shell& app, std::string_view id);
// Shows, unminimizes and focuses the main window, in this order; without a
// window nothing happens, and a failing step is ignored.
void show_main_window(platform::shell::Shell& app);

// The close handler of the main window: true keeps the window (it is hidden
// and the application runs on) while the tray flag is on. Without the
// settings state the close proceeds. Reads the flag under the settings lock
// at each close.
bool hide_on_close(platform::shell::Shell& app);

}  // namespace k8s_app
