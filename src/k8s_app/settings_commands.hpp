#pragma once
// The settings commands. Each setter takes the application lock, changes the
// value in memory, saves with the lock held, releases it and answers a fresh
// snapshot; a failed save answers "ipc.settingsNotSaved" {error} and keeps the
// change in memory, to be written by the next successful save. Arguments
// arrive already read (forward_settings_from_json, language_from_json, ...);
// an argument that does not read is refused before these run.
#include <boost/json/value.hpp>

#include "k8s_app/settings.hpp"
#include "orvu_agent/settings.hpp"
#include "platform/error.hpp"

namespace k8s_app {

using CommandResult = platform::Result<boost::json::value>;

CommandResult get_settings(SettingsState& state);
// Only saves; handing the values to open sessions' port-forwards is the
// caller's next step after a successful save.
CommandResult set_forward_settings(SettingsState& state, ForwardSettings forward);
// Switches the catalogue language before the save, so that a failed save is
// already reported in the new language; the switch stays either way.
CommandResult set_language(SettingsState& state, Language language);
CommandResult set_assistant_enabled(SettingsState& state, bool enabled);
CommandResult set_tray(SettingsState& state, bool enabled);
// Replaces all three updater values (what the argument lacks took its default).
CommandResult set_updater_settings(SettingsState& state, UpdaterSettings updater);
CommandResult complete_setup(SettingsState& state);
// Replaces the assistant settings and writes llm.json; the redaction switch
// follows only a successful write.
CommandResult set_llm_settings(SettingsState& state, orvu_agent::LlmSettings llm);

}  // namespace k8s_app
