#include "k8s_app/window_start.hpp"

#include <cstdio>

#include "k8s_app/app_config.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/tray_window.hpp"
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
  opts.icon = config->default_window_icon;
  opts.identifier = id.identifier;
  opts.argv = start.argv;
  opts.test_probe = start.test_commands;
  // Once, whatever the tray flag says. The setup hook (run by assemble) has
  // set the catalogue's language from the settings, so the menu's labels
  // follow the launch language.
  opts.on_ready = [&tray, &sh](shell::Backend&) { tray = build_tray(sh, &shell::build_appindicator_tray); };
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
