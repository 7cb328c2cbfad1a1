#include "k8s_app/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "k8s_app/access_commands.hpp"
#include "k8s_app/alert_commands.hpp"
#include "k8s_app/app_commands.hpp"
#include "k8s_app/app_config.hpp"
#include "k8s_app/autostart_commands.hpp"
#include "k8s_app/context_commands.hpp"
#include "k8s_app/discovery_commands.hpp"
#include "k8s_app/object_commands.hpp"
#include "k8s_app/object_history_commands.hpp"
#include "k8s_app/metrics_commands.hpp"
#include "k8s_app/prometheus_commands.hpp"
#include "k8s_app/context_meta_commands.hpp"
#include "k8s_app/dispatcher.hpp"
#include "k8s_app/investigate.hpp"
#include "k8s_app/log_start.hpp"
#include "k8s_app/navigation.hpp"
#include "k8s_app/session_commands.hpp"
#include "k8s_app/forward_commands.hpp"
#include "k8s_app/port_commands.hpp"
#include "k8s_app/log_commands.hpp"
#include "k8s_app/manifest_commands.hpp"
#include "k8s_app/preview_commands.hpp"
#include "k8s_app/revision_commands.hpp"
#include "k8s_app/shell_commands.hpp"
#include "k8s_app/settings_command_rows.hpp"
#include "k8s_app/setup_app.hpp"
#include "k8s_app/ssh_config_commands.hpp"
#include "k8s_app/ssh_key_commands.hpp"
#include "k8s_app/tunnel_commands.hpp"
#include "k8s_app/subscription_commands.hpp"
#include "k8s_app/update_commands.hpp"
#include "k8s_app/window_start.hpp"
#include "k8s_core/app_state.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/assets.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/serve.hpp"
#include "platform/shell/test_commands.hpp"
#include "platform/shell/updater.hpp"
#include "platform/version.hpp"

namespace k8s_app {

namespace {

namespace shell = platform::shell;

constexpr std::string_view kTarget = "k8s_app_lib::run";

struct ThreadJob {
  std::function<void()> fn;
  std::string error;  // what escaped fn, if anything
  bool threw = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->fn();
  } catch (const std::exception& e) {
    job->threw = true;
    job->error = e.what();
  } catch (...) {
    job->threw = true;
    job->error = "unknown exception";
  }
  return nullptr;
}

std::string os_text(int rc) { return fmt::format("{} (os error {})", std::strerror(rc), rc); }

}  // namespace

std::expected<void, LargeStackFailure> run_on_large_stack(std::size_t stack_bytes, std::function<void()> fn) {
  ThreadJob job{std::move(fn), {}, false};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Spawn, os_text(rc)});
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid{};
  if (rc == 0) rc = pthread_create(&tid, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Spawn, os_text(rc)});
  pthread_join(tid, nullptr);
  if (job.threw) return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Threw, std::move(job.error)});
  return {};
}

std::string context_thread_failure(const LargeStackFailure& f) {
  if (f.kind == LargeStackFailure::Kind::Spawn) return "unable to create thread with 8MiB stack: " + f.text;
  return "the generated context panicked during its creation: " + f.text;
}

std::string setup_failure(std::string_view text) { return "Failed to setup app: " + std::string(text); }

// Each module adds its own rows here.
std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  add_access_commands(*table);
  add_alert_commands(*table);
  add_app_commands(*table);
  add_autostart_commands(*table);
  add_context_commands(*table);
  add_discovery_commands(*table);
  add_object_commands(*table);
  add_manifest_commands(*table);
  add_preview_commands(*table);
  add_revision_commands(*table);
  add_context_meta_commands(*table);
  add_object_history_commands(*table);
  add_settings_commands(*table);
  add_subscription_commands(*table);
  add_session_commands(*table);
  add_shell_commands(*table);
  add_forward_commands(*table);
  add_port_commands(*table);
  add_log_commands(*table);
  add_ssh_config_commands(*table);
  add_ssh_key_commands(*table);
  add_tunnel_commands(*table);
  add_prometheus_commands(*table);
  add_metrics_commands(*table);
  add_update_commands(*table);
  return table;
}

namespace {

struct ShellParts {
  std::shared_ptr<shell::DialogBackend> dialogs;
  std::shared_ptr<shell::NotificationBackend> notifications;
  std::shared_ptr<shell::BrowserDialogs> test_dialogs;  // queued answers for --test-commands
};

// Steps 4 to 6, the same for both backends. Returns an exit code when the
// start must end.
std::optional<int> assemble_shell(shell::Shell& sh, const RunOptions& options, const ShellParts& parts) {
  // 4. Plugins, in the order dialog, autostart, notification, updater,
  // process; the event plugin is the shell's own. The page is granted
  // nothing of "autostart": it reaches start at login only through
  // autostart_enabled and set_autostart. The updater's configuration is the
  // build's; under --test-commands a test may point it at its own server and key.
  sh.register_plugin(shell::dialog_plugin(parts.dialogs));
  shell::register_autostart(sh, application_autostart());
  sh.register_plugin(shell::notification_plugin(parts.notifications));
  // The same facility shows the back end's own notifications (critical alerts).
  sh.manage(parts.notifications);
  auto updater_settings = shell::updater::build_time_config();
  if (options.test_commands) updater_settings = shell::updater::with_test_overrides(std::move(updater_settings));
  sh.register_plugin(shell::updater::updater_plugin(std::make_shared<const shell::updater::Config>(updater_settings)));
  UpdateSchedule schedule;
  if (options.test_commands) schedule = with_test_schedule(schedule);
  sh.manage(std::make_shared<UpdaterSource>(UpdaterSource{std::move(updater_settings), schedule}));
  if (options.test_commands) sh.manage(std::make_shared<AlertWiringSchedule>(with_test_wiring_schedule({})));
  sh.register_plugin(shell::process_plugin());
  sh.register_plugin(shell::event_plugin());

  // 5. Hooks: the tray builder and the close handler (set by the window
  // backend), the page-load hook, the command handler, the setup hook.
  sh.set_page_load_hook(&log_navigation);
  auto dispatcher = std::make_shared<const Dispatcher>(build_command_table(), platform::runtime::executor(),
                                                       [](const platform::Error& e) { return orvu_transport::error_text(e); });
  LOG_DEBUG(kTarget, "command table ready", {"commands", dispatcher->table().size()});
  shell::Shell::CommandHandler handler = Dispatcher::handler(dispatcher);
  if (options.test_commands) handler = shell::test_command_handler(sh, parts.test_dialogs, std::move(handler));
  sh.set_command_handler(std::move(handler));

  // 6. The generated configuration, on the context thread; a record that
  // fails its checks ends the start.
  auto built = build_on_context_thread<platform::Result<AppConfig>>(
      [] { return build_app_config(build_settings(), platform::assets::embedded_files()); });
  if (!built) {
    std::fprintf(stderr, "%s\n", context_thread_failure(built.error()).c_str());
    return kStartFailedExit;
  }
  if (!*built) {
    std::fprintf(stderr, "the generated application configuration is invalid: %s\n", built->error().detail.c_str());
    return kStartFailedExit;
  }
  auto config = std::make_shared<AppConfig>(std::move(**built));
  LOG_DEBUG(kTarget, "application configuration ready", {"admitted", config->admitted.size()},
            {"files", config->files.size()}, {"updater", updater_config(*config) ? "configured" : "not configured"});
  sh.admit(config->admitted);
  sh.manage(std::move(config));

  // The setup hook: everything loaded and every shared state registered
  // before the first command is answered or the window shows.
  return run_setup_hook(sh);
}

int run_serve_app(const RunOptions& options) {
  boost::asio::io_context main_loop;
  shell::Shell sh(main_loop.get_executor());
  auto dialogs = std::make_shared<shell::BrowserDialogs>(options.test_commands);
  if (auto code = assemble_shell(sh, options, {dialogs, std::make_shared<shell::BrowserNotifications>(), dialogs}))
    return *code;

  // 7-8. The loopback backend and its event loop on this thread.
  shell::ServeOptions serve;
  serve.port = options.port;
  serve.argv = options.argv;
  if (auto t = shell::take_inherited_token()) serve.token = *t;
  int code = shell::run_serve(main_loop, sh, std::move(serve));
  // The shell (and the application state it holds) outlives the runtime
  // here, but a session's pooled connections own timers of the runtime: the
  // sessions go while it still runs.
  if (auto app = sh.state<k8s_core::AppState>()) app->sessions.clear();
  // Running async commands are aborted; their calls are answered as ended.
  platform::runtime::Runtime::shutdown_global();
  return code;
}

}  // namespace

int run_app(const RunOptions& options) {
  // 1-3: colour, filter and the stdout writer, before anything logs.
  start_logging();
  LOG_DEBUG(kTarget, "starting", {"version", platform::kVersion}, {"pid", ::getpid()});

  if (options.serve) return run_serve_app(options);
  if (!window_display_available()) {
    std::fputs("the desktop shell failed to start: no display to open the window on; "
               "use --serve to use the interface in a browser\n",
               stderr);
    return kStartFailedExit;
  }
  WindowRun run;
  run.argv = options.argv;
  run.test_commands = options.test_commands;
  run.assemble = [&options](shell::Shell& sh, std::shared_ptr<shell::DialogBackend> dialogs,
                            std::shared_ptr<shell::NotificationBackend> notifications) {
    return assemble_shell(sh, options,
                          {std::move(dialogs), std::move(notifications), std::make_shared<shell::BrowserDialogs>(false)});
  };
  int code = run_window_app(run);
  platform::runtime::Runtime::shutdown_global();
  return code;
}

}  // namespace k8s_app
