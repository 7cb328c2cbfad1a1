#include "k8s_app/window_start.hpp"

#include <cstdio>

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

constexpr std::string_view kProductName = "orvu k8s";
constexpr std::string_view kIdentifier = "dev.zelto.orvu.k8s";

// The one window of the application's configuration.
[[maybe_unused]] shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.title = std::string(kProductName);
  w.width = 1440;
  w.height = 900;
  w.min_width = 900;
  w.min_height = 600;
  w.visible = true;
  w.resizable = true;
  w.dark = true;
  return w;
}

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
  if (auto code = start.assemble(sh, shell::native_dialogs(),
                                 shell::desktop_notifications(std::string(kProductName))))
    return *code;
  sh.set_close_handler([&sh] { return hide_on_close(sh); });

  std::unique_ptr<shell::Tray> tray;
  shell::WindowOptions opts;
  opts.window = main_window_config();
  opts.identifier = std::string(kIdentifier);
  opts.argv = start.argv;
  opts.test_probe = start.test_commands;
  opts.on_ready = [&tray](shell::Backend& backend) {
    shell::TrayConfig tc;
    tc.id = std::string(kIdentifier);
    tc.tooltip = std::string(kProductName);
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
