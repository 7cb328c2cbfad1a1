#include "k8s_app/window_start.hpp"

#include <cstdio>

#include "k8s_app/app_config.hpp"
#include "k8s_app/settings.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/log.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/test_commands.hpp"

#if defined(ORVU_HAVE_GTK)
#include "platform/main_thread.hpp"
#include "platform/shell/gtk_window.hpp"
#include "platform/shell/tray.hpp"
#endif

namespace k8s_app {

namespace shell = platform::shell;

namespace {

// Closing the window hides it while the settings' tray flag is on (the
// application lives on in the tray); without settings, or with the flag
// off, the window closes and the application ends.
[[maybe_unused]] bool hide_on_close(shell::Shell& sh) {
  auto settings = sh.state<SettingsState>();
  if (!settings) return false;
  return tray_enabled(*settings);
}

[[maybe_unused]] void show_main_window(shell::Backend& b) {
  b.show_window();
  b.unminimize_window();
  b.focus_window();
}

}  // namespace

#if defined(ORVU_HAVE_GTK)

bool window_display_available() { return shell::start_gtk(); }

int run_window_app(const WindowRun& start) {
  platform::runtime::GlibMainThread main_thread;
  shell::Shell sh(main_thread.executor());
  // The notification backend exists before the record (assemble registers
  // it); the name comes from the record's own identity.
  if (auto code = start.assemble(sh, shell::native_dialogs(), shell::desktop_notifications(app_identity().product_name)))
    return *code;
  auto config = sh.state<AppConfig>();
  if (!config) {
    std::fprintf(stderr, "the desktop shell failed to start: no application configuration\n");
    return 101;
  }
  const AppIdentity& id = config->identity;
  sh.set_close_handler([&sh] { return hide_on_close(sh); });

  std::unique_ptr<shell::Tray> tray;
  shell::WindowOptions opts;
  opts.window = config->window;
  opts.identifier = id.identifier;
  opts.argv = start.argv;
  opts.test_probe = start.test_commands;
  opts.on_ready = [&tray, id](shell::Backend& backend) {
    shell::TrayConfig tc;
    tc.id = id.identifier;
    tc.tooltip = id.product_name;
    tc.items = {{"show", orvu_transport::translate("tray.show")}, {"quit", orvu_transport::translate("tray.quit")}};
    tc.click_item = "show";
    tc.on_menu = [&backend](std::string_view id) {
      if (id == "show") show_main_window(backend);
      else if (id == "quit") backend.exit(0);
    };
    tc.on_click = [&backend] { show_main_window(backend); };
    auto built = shell::build_appindicator_tray(std::move(tc));
    if (!built) {
      LOG_WARN("k8s_app_lib", "tray icon not created", {"error", built.error().describe()});
      return;
    }
    tray = std::move(*built);
    LOG_DEBUG("orvu_shell", "tray icon created");
  };
  int code = shell::run_window(sh, std::move(opts));
  tray.reset();
  return code;
}

#else

bool window_display_available() { return false; }

int run_window_app(const WindowRun&) {
  std::fprintf(stderr, "orvu-k8s: this build has no window; use --serve\n");
  return 101;
}

#endif

}  // namespace k8s_app
