#pragma once
// The application settings: the user's preferences that belong to no one
// context, kept in settings.json of the configuration directory. Loaded once
// at launch into `SettingsState` (together with the assistant settings) and
// rewritten whole by every change.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/forward.hpp"
#include "orvu_agent/settings.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// The defaults of every port-forward.
using ForwardSettings = k8s_core::ForwardSettings;

// State and switch of the self-update.
struct UpdaterSettings {
  bool check_on_start = true;
  std::optional<std::string> last_seen_version;      // the update version the user dismissed
  std::optional<std::string> last_launched_version;  // the last launch that asked for the release-notes hint
  bool operator==(const UpdaterSettings&) const = default;
};

// The language of the catalogue and the interface; Unset until the user chose.
enum class Language : std::uint8_t { De = 0, En = 1, Unset = 2 };

struct Settings {
  // A copy of the assistant settings kept by older versions: carried through
  // unchanged and read once at launch for the adoption into llm.json.
  boost::json::value llm;
  ForwardSettings forward;
  UpdaterSettings updater;
  bool setup_completed = false;
  Language language = Language::Unset;
  bool assistant = true;
  bool tray = true;
  bool operator==(const Settings&) const = default;
};

// A failure to load or save settings (and, for callers elsewhere, of the
// credential store); `text()` is what reaches the user as {error}.
struct SettingsError {
  enum class Kind : std::uint8_t { NoConfigDir, Io, Json, Credentials };
  Kind kind;
  std::string message;  // the system's, the JSON reader's or the store's text
  std::string text() const;
  bool operator==(const SettingsError&) const = default;
};

template <class T>
using SettingsResult = std::expected<T, SettingsError>;

// Readers with the document's rules: missing keys take defaults, unknown keys
// are skipped, a value of the wrong type (null included, where null is not
// allowed) fails. Errors carry the key "json.field" with the parameter message.
// They also read the arguments of the setter commands.
platform::Result<ForwardSettings> forward_settings_from_json(const boost::json::value& v);
platform::Result<UpdaterSettings> updater_settings_from_json(const boost::json::value& v);
// "de" or "en" only (the argument of set_language).
platform::Result<Language> language_from_json(const boost::json::value& v);
platform::Result<Settings> settings_from_json(const boost::json::value& v);

// The text of settings.json: one object, nothing but white space after it, no
// byte-order mark, and no known key twice in the document or in "forward" or
// "updater".
SettingsResult<Settings> parse_settings(std::string_view text);

boost::json::value forward_settings_to_json(const ForwardSettings& f);
boost::json::value updater_settings_to_json(const UpdaterSettings& u);
// All seven keys in their order; absent texts and language as null; the
// legacy "llm" value with the keys of its objects sorted.
boost::json::value settings_to_json(const Settings& s);
// The bytes of settings.json: two-space indent, no line break at the end.
std::string serialize_settings(const Settings& s);

// Reads one settings file: defaults when it does not exist.
SettingsResult<Settings> read_settings_file(const std::filesystem::path& path);

struct LoadedSettings {
  Settings settings;
  std::filesystem::path path;  // where every save of this run goes
};

// Loading at launch: the file at `path`; when it cannot be read or parsed, a
// warning and the fallback file beside it ("settings.neu"), which then takes
// every save of the run so that the unreadable file is never overwritten.
LoadedSettings load_settings(const std::filesystem::path& path);

// Writes `s` to `path`: parent folders created, "<name>.tmp" written and
// synced, then renamed over the file.
SettingsResult<void> save_settings_file(const std::filesystem::path& path, const Settings& s);

// The shared state of the settings commands: the application settings and
// the assistant settings, each behind its own lock. The two locks are never
// held together.
struct SettingsState {
  SettingsState(std::filesystem::path settings_path, Settings settings, std::filesystem::path llm_path,
                orvu_agent::LlmSettings llm_settings)
      : path(std::move(settings_path)), settings(std::move(settings)), llm(std::move(llm_path), std::move(llm_settings)) {}

  std::mutex mutex;  // guards path and settings
  std::filesystem::path path;
  Settings settings;

  orvu_agent::LlmStore llm;  // the assistant part, with its own lock
};

// The answer of get_settings and of every setter.
struct SettingsSnapshot {
  orvu_agent::LlmSettings llm;
  ForwardSettings forward;
  UpdaterSettings updater;
  bool tray = true;
  std::vector<std::string> with_credentials;  // always empty here; the interface asks the credential command
  bool ollama_detected = false;
  Language language = Language::En;  // "en" when none is chosen
  bool language_chosen = false;
  bool setup_completed = false;
  bool assistant = true;
};

SettingsSnapshot settings_snapshot(SettingsState& state);
boost::json::value snapshot_to_json(const SettingsSnapshot& s);

// Single values for other parts, each read under the application lock.
bool assistant_enabled(SettingsState& state);
bool tray_enabled(SettingsState& state);
ForwardSettings current_forward_settings(SettingsState& state);
UpdaterSettings current_updater_settings(SettingsState& state);
orvu_agent::LlmSettings current_llm_settings(const SettingsState& state);

// Replaces the updater values whole and saves (the updater's writes and
// set_updater_settings). The new values stay in memory when the save fails.
SettingsResult<void> replace_updater_settings(SettingsState& state, UpdaterSettings updater);

// Sets the catalogue's language: "de" German, "en" and none English.
void apply_catalog_language(Language language);

// The settings part of the launch: settings.json through the configuration
// directory (the bare name in the working directory without one), the
// catalogue language, llm.json, the adoption of the legacy assistant settings
// and the redaction switch.
std::shared_ptr<SettingsState> load_settings_state();

}  // namespace k8s_app
