/*
 * Connects the start-at-login backend to two commands. application_autostart builds the backend;
 * the commands fetch the one registered with the shell on each call, and set_autostart finishes by
 * asking autostart_enabled for the resulting state.
 */
#include "k8s_app/autostart_commands.hpp"

#include "k8s_app/tray_window.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace shell = platform::shell;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

std::shared_ptr<shell::Autostart> backend_of(shell::Shell* app) {
  return app ? shell::autostart_of(*app) : nullptr;
}

// The text when the plugin is missing: the start was assembled without it.
constexpr std::string_view kNoPlugin = "the start-at-login plugin is not registered";

}  // namespace

// Does not fail itself: when the folder or the executable's path is missing it returns a backend
// that carries the reason, so the text surfaces when a command uses it.
std::shared_ptr<shell::Autostart> application_autostart() {
  auto folder = shell::xdg_autostart_folder();
  if (!folder) return shell::unavailable_autostart("no configuration folder for the autostart entry (HOME is not set)");
  auto exe = shell::current_executable();
  if (!exe) return shell::unavailable_autostart(exe.error().detail);
  return shell::xdg_autostart({*folder, std::string(kAppIdentifier), std::string(kProductName), *exe});
}

// False covers three cases besides "off": no shell, no plugin and a failed query. Only the failed
// query is logged.
bool autostart_enabled(shell::Shell* app) {
  auto backend = backend_of(app);
  if (!backend) return false;
  auto r = backend->is_enabled();
  if (!r) {
    LOG_DEBUG(kModule, "autostart state not readable", {"error", r.error().detail});
    return false;
  }
  return *r;
}

platform::Result<bool> set_autostart(shell::Shell* app, bool enabled) {
  auto backend = backend_of(app);
  if (!backend) return std::unexpected(verbatim(std::string(kNoPlugin)));
  auto r = enabled ? backend->enable() : backend->disable();
  if (!r) return std::unexpected(verbatim(r.error().detail));
  LOG_INFO("orvu_shell", "autostart changed", {"enabled", enabled});
  // The answer is the state read back, not the requested value, so the dialog shows what the
  // backend reports after the change.
  return autostart_enabled(app);
}

void add_autostart_commands(CommandTable& table) {
  table.add(sync_command("autostart_enabled", std::string(kModule), &autostart_enabled, application()));
  table.add(sync_command("set_autostart", std::string(kModule), &set_autostart, application(), boolean("enabled")));
}

}  // namespace k8s_app
