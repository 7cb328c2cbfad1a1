/*
 * Carries out the settings commands on the shared state and answers each success with a whole new
 * snapshot as JSON. Most setters hand a small change to change_and_save; the updater and assistant
 * setters call replace_updater_settings and the assistant store instead, without holding the
 * application lock here.
 */
#include "k8s_app/settings_commands.hpp"

#include <utility>

namespace k8s_app {

namespace {

CommandResult not_saved(const SettingsError& e) { return platform::fail("ipc.settingsNotSaved", {{"error", e.text()}}); }

// The pattern every application setter follows.
template <class Change>
CommandResult change_and_save(SettingsState& state, Change&& change) {
  SettingsResult<void> saved;
  {
    // Change and save share one lock, so two setters at once cannot leave the older state in the
    // file.
    std::lock_guard lock(state.mutex);
    change(state.settings);
    saved = save_settings_file(state.path, state.settings);
  }
  if (!saved) return not_saved(saved.error());
  // Runs after the block has released the mutex, which one thread cannot lock twice. Another
  // setter may get in between, and its change then shows in this answer too.
  return snapshot_to_json(settings_snapshot(state));
}

}  // namespace

CommandResult get_settings(SettingsState& state) { return snapshot_to_json(settings_snapshot(state)); }

CommandResult set_forward_settings(SettingsState& state, ForwardSettings forward) {
  return change_and_save(state, [&](Settings& s) { s.forward = std::move(forward); });
}

CommandResult set_language(SettingsState& state, Language language) {
  return change_and_save(state, [&](Settings& s) {
    // Done under the lock, so concurrent calls leave catalogue and stored language equal.
    apply_catalog_language(language);
    s.language = language;
  });
}

CommandResult set_assistant_enabled(SettingsState& state, bool enabled) {
  return change_and_save(state, [&](Settings& s) { s.assistant = enabled; });
}

CommandResult set_tray(SettingsState& state, bool enabled) {
  return change_and_save(state, [&](Settings& s) { s.tray = enabled; });
}

CommandResult set_updater_settings(SettingsState& state, UpdaterSettings updater) {
  auto saved = replace_updater_settings(state, std::move(updater));
  if (!saved) return not_saved(saved.error());
  return snapshot_to_json(settings_snapshot(state));
}

CommandResult complete_setup(SettingsState& state) {
  return change_and_save(state, [](Settings& s) { s.setup_completed = true; });
}

CommandResult set_llm_settings(SettingsState& state, orvu_agent::LlmSettings llm) {
  auto replaced = state.llm.replace(std::move(llm));
  // The store's error passes through as it is, without the "ipc.settingsNotSaved" wrapping.
  if (!replaced) return std::unexpected(std::move(replaced).error());
  return snapshot_to_json(settings_snapshot(state));
}

}  // namespace k8s_app
