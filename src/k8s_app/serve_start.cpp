/*
 * Runs the interface as a loopback server and returns run_serve's result as the exit code. Logging
 * is installed first, then the shell gets its plugins, grants and hooks, and only then does the
 * server start. The event loop is declared before the shell, so the shell, which was given the
 * loop's executor, is destroyed first.
 */
#include "k8s_app/serve_start.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "platform/log.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/serve.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/test_commands.hpp"

namespace k8s_app {

namespace shell = platform::shell;

constexpr std::string_view kDefaultLogFilter = "info,k8s_core=debug,k8s_app_lib=debug,orvu_shell=debug,frontend=trace";

void install_logging() {
  // A NO_COLOR that is set but empty counts as unset and leaves colour on.
  const char* no_color = std::getenv("NO_COLOR");
  bool color = !(no_color && *no_color);
  platform::log::Filter filter = platform::log::parse_filter_lenient(kDefaultLogFilter);
  // ORVU_LOG replaces the whole default filter and is not merged with it; a value that does not
  // parse leaves the default in force.
  if (const char* env = std::getenv("ORVU_LOG")) {
    if (auto f = platform::log::parse_filter(env)) filter = std::move(*f);
  }
  platform::log::install(std::move(filter), color);
}

// Page loads are logged under "frontend", never with a token: the shell
// hands over addresses without their query.
void log_navigation(shell::Shell&, const shell::PageLoad& load) {
  LOG_INFO("frontend", "WebView-Navigation", {"url", load.url}, {"event", shell::phase_name(load.phase)});
}

int serve_start(const ServeStart& start) {
  install_logging();
  boost::asio::io_context io;
  shell::Shell sh(io.get_executor());
  auto dialogs = std::make_shared<shell::BrowserDialogs>(start.test_commands);
  sh.register_plugin(shell::dialog_plugin(dialogs));
  sh.register_plugin(shell::notification_plugin(std::make_shared<shell::BrowserNotifications>()));
  sh.register_plugin(shell::process_plugin());
  sh.register_plugin(shell::event_plugin());
  sh.grant(shell::default_page_grants());
  sh.set_page_load_hook(log_navigation);
  // The dialog plugin and the test commands share one dialogs object, so both work on the same
  // queued answers.
  if (start.test_commands) sh.set_command_handler(shell::test_command_handler(sh, dialogs, nullptr));

  shell::ServeOptions opts;
  opts.port = start.port;
  opts.argv = start.argv;
  if (auto t = shell::take_inherited_token()) opts.token = *t;
  return shell::run_serve(io, sh, std::move(opts));
}

}  // namespace k8s_app
