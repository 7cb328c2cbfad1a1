#pragma once
// The settings commands as rows of the command table: get_settings,
// set_forward_settings, set_language, set_assistant_enabled, set_tray,
// set_updater_settings, complete_setup, set_llm_settings.
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_settings_commands(CommandTable& table);

}  // namespace k8s_app
