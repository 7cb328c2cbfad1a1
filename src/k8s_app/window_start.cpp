#include "k8s_app/window_start.hpp"

#include <cstdio>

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

namespace {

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
  opts.identifier = std::string(kAppIdentifier);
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
