/*
 * Binds the settings commands to the command table. Each row function receives the shared state as
 * a shared pointer together with arguments that are already read, and passes them to the function
 * of the same purpose in settings_commands, which works on a plain reference.
 * add_settings_commands joins each command name to its row function and to the descriptors of its
 * arguments. Only set_forward_settings does more than pass on: it also hands saved values to the
 * open sessions.
 */
#include "k8s_app/settings_command_rows.hpp"

#include <memory>

#include "k8s_app/settings.hpp"
#include "k8s_app/settings_commands.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/session.hpp"
#include "orvu_agent/settings.hpp"

namespace k8s_app {

namespace {

constexpr std::string_view kModule = "k8s_app_lib::settings";

using State = std::shared_ptr<SettingsState>;

CommandResult get_settings_row(State s) { return get_settings(*s); }

CommandResult set_forward_settings_row(State s, std::shared_ptr<k8s_core::AppState> app, ForwardSettings forward) {
  // Passes a copy, so `forward` still holds the values for the sessions below.
  auto r = set_forward_settings(*s, forward);
  // Only a saved change reaches the open sessions; their running forwards
  // keep what they started with.
  if (r && app)
    app->sessions.for_each([&](k8s_core::ClusterSession& session) {
      // A session can be without forwards; it is skipped.
      if (session.forwards()) session.forwards()->apply_forward_settings(forward);
    });
  // The answer is the setter's own, snapshot or error. After a failed save the settings in memory
  // already hold the new values while the open sessions keep their old ones.
  return r;
}

CommandResult set_language_row(State s, Language language) { return set_language(*s, language); }
CommandResult set_assistant_enabled_row(State s, bool enabled) { return set_assistant_enabled(*s, enabled); }
CommandResult set_tray_row(State s, bool enabled) { return set_tray(*s, enabled); }
CommandResult set_updater_settings_row(State s, UpdaterSettings updater) {
  return set_updater_settings(*s, std::move(updater));
}
CommandResult complete_setup_row(State s) { return complete_setup(*s); }
CommandResult set_llm_settings_row(State s, orvu_agent::LlmSettings llm) { return set_llm_settings(*s, std::move(llm)); }

}  // namespace

void add_settings_commands(CommandTable& table) {
  const std::string module(kModule);
  auto settings = [] { return state<SettingsState>("state", "SettingsState"); };
  table.add(sync_command("get_settings", module, &get_settings_row, settings()));
  // The descriptors stand in the order of the row function's parameters: state, app, then the
  // value read from the argument "forward". Changing one side means changing the other.
  table.add(sync_command("set_forward_settings", module, &set_forward_settings_row, settings(),
                         state<k8s_core::AppState>("app", "AppState"),
                         record("forward", "ForwardSettings", &forward_settings_from_json)));
  table.add(sync_command("set_language", module, &set_language_row, settings(),
                         record("language", "text", &language_from_json)));
  table.add(sync_command("set_assistant_enabled", module, &set_assistant_enabled_row, settings(), boolean("enabled")));
  table.add(sync_command("set_tray", module, &set_tray_row, settings(), boolean("enabled")));
  // The reader fills missing keys with defaults, so an argument without a dismissed version clears
  // the stored one.
  table.add(sync_command("set_updater_settings", module, &set_updater_settings_row, settings(),
                         record("updater", "UpdaterSettings", &updater_settings_from_json)));
  table.add(sync_command("complete_setup", module, &complete_setup_row, settings()));
  table.add(sync_command("set_llm_settings", module, &set_llm_settings_row, settings(),
                         record("llm", "LlmSettings", &orvu_agent::llm_settings_from_json)));
}

}  // namespace k8s_app
