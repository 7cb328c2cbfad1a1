/*
 * Describes the tray to a backend and routes its events back to the main window. Menu choices and
 * pointer events arrive through handlers bound to the shell, and showing the window from either
 * goes through the same function. The close handler consults only the settings.
 */
#include "k8s_app/tray_window.hpp"

#include "k8s_app/settings.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace shell = platform::shell;

std::vector<shell::TrayItem> tray_menu_items() {
  return {{"show", orvu_transport::translate("tray.show")}, {"quit", orvu_transport::translate("tray.quit")}};
}

shell::TrayConfig tray_config(shell::Shell& app) {
  shell::TrayConfig c;
  c.id = std::string(kAppIdentifier);
  c.tooltip = std::string(kProductName);
  // The application's configuration carries no window icon: the backend's
  // generic image stands in.
  c.items = tray_menu_items();
  // The left button is kept for on_pointer, which shows the window.
  c.menu_on_left_click = false;
  // Both handlers hold the shell by reference, so it must outlive the tray that receives this
  // description.
  c.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  c.on_pointer = [&app](const shell::TrayPointerEvent& e) { on_tray_icon_event(app, e); };
  return c;
}

std::unique_ptr<shell::Tray> build_tray(shell::Shell& app, const TrayBackend& backend) {
  auto built = backend(tray_config(app));
  if (!built) {
    LOG_WARN("k8s_app_lib", "tray icon not created", {"error", built.error().describe()});
    return nullptr;
  }
  LOG_DEBUG("orvu_shell", "tray icon created");
  return std::move(*built);
}

void on_tray_icon_event(shell::Shell& app, const shell::TrayPointerEvent& e) {
  // Acting on the release alone makes a press and its release show the window once, not twice.
  if (e.kind == shell::TrayPointerEvent::Kind::Click && e.button == shell::TrayButton::Left &&
      e.state == shell::TrayButtonState::Up)
    show_main_window(app);
}

void on_tray_menu_event(shell::Shell& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    // Without a backend there is nothing to end, and the choice has no effect.
    if (auto* b = app.backend()) b->exit(0);
  }
}

void show_main_window(shell::Shell& app) {
  auto* b = app.backend();
  if (!b) return;
  b->show_window();
  b->unminimize_window();
  b->focus_window();
}

bool hide_on_close(shell::Shell& app) {
  auto settings = app.state<SettingsState>();
  if (!settings) return false;
  return tray_enabled(*settings);
}

}  // namespace k8s_app
