/*
 * Reads, checks, holds and writes the application's settings as a JSON document. Loading goes from
 * the file's bytes through parse_settings and settings_from_json to a Settings value, and a
 * failure on the way becomes a SettingsError. load_settings_state joins the result with the
 * separately stored assistant settings in one SettingsState, along with the path that later saves
 * must use. The getters copy fields out under state.mutex, and replace_updater_settings changes
 * and saves under that same lock; the assistant settings are read through state.llm instead.
 */
#include "k8s_app/settings.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "k8s_core/naming.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Result;
using platform::json::Fields;

namespace {

constexpr std::string_view kLogTarget = "k8s_app_lib::settings";
// The file beside settings.json that takes over when settings.json cannot be
// read: its extension replaced by this.
constexpr std::string_view kFallbackExtension = "neu";

// A boolean key: missing gives the default; null and other values fail.
Result<bool> bool_field(const Fields& f, std::string_view key, bool def) {
  const bj::value* v = f.get(key);
  if (!v) return def;
  if (!v->is_bool()) return Fields::wrong_type(key, "a boolean", *v);
  return v->get_bool();
}

// A key whose value must be an object when present (null fails).
Result<const bj::value*> object_field(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  // A missing key is a success that holds a null pointer, so callers must still test the pointer
  // after ORVU_TRY.
  if (!v) return static_cast<const bj::value*>(nullptr);
  if (!v->is_object()) return Fields::wrong_type(key, "an object", *v);
  return v;
}

// Only the exact codes pass: "DE" or "de-DE" fails as an unknown variant. Null fails too, so
// settings_from_json sorts it out before calling.
Result<Language> language_value(const bj::value& v, std::string_view key) {
  if (!v.is_string()) return Fields::wrong_type(key, "a string", v);
  std::string_view s = v.get_string();
  if (s == "de") return Language::De;
  if (s == "en") return Language::En;
  auto m = fmt::format("unknown variant `{}`, expected `de` or `en`", s);
  return platform::fail("json.field", {{"message", m}, {"field", std::string(key)}}, m);
}

// Tells the parser whether a key at a given path is a known field of the settings record. With an
// empty path "tray" is one; under "forward" only "bindAddress" and "closeWhenPodGone" are. The
// names must match those the *_from_json functions read, so a new setting has to be added in both
// places.
bool settings_record_field(platform::json::KeyPath path, std::string_view key) {
  auto one_of = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  if (path.empty())
    return one_of({"llm", "forward", "updater", "setupCompleted", "language", "assistant", "tray"});
  // A path step may hold no name, so it is tested before it is dereferenced.
  if (path.size() == 1 && path[0] && *path[0] == "forward") return one_of({"bindAddress", "closeWhenPodGone"});
  if (path.size() == 1 && path[0] && *path[0] == "updater")
    return one_of({"checkOnStart", "lastSeenVersion", "lastLaunchedVersion"});
  return false;  // inside the legacy "llm" value or values the reader skips
}

// Objects of the legacy value come out with their keys in sorted order.
bj::value sorted_copy(const bj::value& v) {
  // Works down through all levels; arrays keep their element order and only object keys are
  // sorted. For example {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
  if (v.is_array()) {
    bj::array a;
    for (const auto& e : v.get_array()) a.push_back(sorted_copy(e));
    return a;
  }
  if (!v.is_object()) return v;
  // Sorts pointers so that no value is copied just for the ordering. Filling the new object in
  // this order is enough, as a boost::json::object keeps the order of insertion.
  std::vector<const bj::key_value_pair*> entries;
  for (const auto& kv : v.get_object()) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object o;
  for (auto* kv : entries) o[kv->key()] = sorted_copy(kv->value());
  return o;
}

bj::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(*s);
}

// Unset also gives "en", so a caller that must tell the two apart has to test for Unset first, as
// settings_to_json does.
std::string_view language_code(Language l) { return l == Language::De ? "de" : "en"; }

SettingsError json_error(const platform::Error& e) {
  return SettingsError{SettingsError::Kind::Json, e.detail.empty() ? e.describe() : e.detail};
}

// Prefers the bare text in the "error" parameter, because SettingsError::text puts its own
// introduction in front; the full description is used only when that parameter is empty.
SettingsError io_error(const platform::Error& e) {
  const auto& text = e.param("error");
  return SettingsError{SettingsError::Kind::Io, text.empty() ? e.describe() : text};
}

}  // namespace

// These texts are German whatever language is set. Io and Json share one introduction, so only the
// message tells them apart, and NoConfigDir ignores the message.
std::string SettingsError::text() const {
  switch (kind) {
    case Kind::NoConfigDir: return "kein Konfigurationsverzeichnis gefunden";
    case Kind::Io:
    case Kind::Json: return "Einstellungen nicht lesbar: " + message;
    case Kind::Credentials: return "Schlüsselbund nicht verfügbar: " + message;
  }
  return message;
}

Result<ForwardSettings> forward_settings_from_json(const bj::value& v) {
  ORVU_TRY(Fields f, Fields::of(v, "forward"));
  ForwardSettings out;
  // Without the key the struct's own default address stays; null is not a string and fails.
  if (const bj::value* b = f.get("bindAddress")) {
    if (!b->is_string()) return Fields::wrong_type("bindAddress", "a string", *b);
    out.bind_address = std::string(b->get_string());
  }
  ORVU_TRY(out.close_when_pod_gone, bool_field(f, "closeWhenPodGone", true));
  return out;
}

Result<UpdaterSettings> updater_settings_from_json(const bj::value& v) {
  ORVU_TRY(Fields f, Fields::of(v, "updater"));
  UpdaterSettings out;
  ORVU_TRY(out.check_on_start, bool_field(f, "checkOnStart", true));
  ORVU_TRY(out.last_seen_version, f.opt_str("lastSeenVersion"));
  ORVU_TRY(out.last_launched_version, f.opt_str("lastLaunchedVersion"));
  return out;
}

Result<Language> language_from_json(const bj::value& v) { return language_value(v, "language"); }

// One field of the wrong type fails the whole document, so no half-read Settings gets out. Missing
// keys are fine: {} gives setup_completed false, assistant and tray true, and the default forward
// and updater parts.
Result<Settings> settings_from_json(const bj::value& v) {
  ORVU_TRY(Fields f, Fields::of(v, "settings"));
  Settings s;
  // Taken over as it is, without a type check; load_settings_state later passes it to
  // adopt_legacy_llm_settings.
  if (const bj::value* llm = f.get("llm")) s.llm = *llm;
  ORVU_TRY(const bj::value* forward, object_field(f, "forward"));
  if (forward) {
    ORVU_TRY(s.forward, forward_settings_from_json(*forward));
  }
  ORVU_TRY(const bj::value* updater, object_field(f, "updater"));
  if (updater) {
    ORVU_TRY(s.updater, updater_settings_from_json(*updater));
  }
  ORVU_TRY(s.setup_completed, bool_field(f, "setupCompleted", false));
  // Null has to be accepted here because settings_to_json writes it for a language that was not
  // chosen.
  if (const bj::value* lang = f.get("language"); lang && !lang->is_null()) {
    ORVU_TRY(s.language, language_value(*lang, "language"));
  }
  ORVU_TRY(s.assistant, bool_field(f, "assistant", true));
  ORVU_TRY(s.tray, bool_field(f, "tray", true));
  return s;
}

SettingsResult<Settings> parse_settings(std::string_view text) {
  if (platform::json::starts_with_bom(text))
    return std::unexpected(SettingsError{SettingsError::Kind::Json, "byte-order mark before the document at line 1 column 1"});
  auto v = platform::json::parse_records(text, settings_record_field);
  if (!v) return std::unexpected(json_error(v.error()));
  auto s = settings_from_json(*v);
  if (!s) return std::unexpected(json_error(s.error()));
  return std::move(*s);
}

bj::value forward_settings_to_json(const ForwardSettings& f) {
  bj::object o;
  o["bindAddress"] = f.bind_address;
  o["closeWhenPodGone"] = f.close_when_pod_gone;
  return o;
}

bj::value updater_settings_to_json(const UpdaterSettings& u) {
  bj::object o;
  o["checkOnStart"] = u.check_on_start;
  o["lastSeenVersion"] = optional_text(u.last_seen_version);
  o["lastLaunchedVersion"] = optional_text(u.last_launched_version);
  return o;
}

// The keys are inserted in a fixed order, which is also their order in the saved file.
bj::value settings_to_json(const Settings& s) {
  bj::object o;
  o["llm"] = sorted_copy(s.llm);
  o["forward"] = forward_settings_to_json(s.forward);
  o["updater"] = updater_settings_to_json(s.updater);
  o["setupCompleted"] = s.setup_completed;
  // Writing "en" for Unset would turn a missing choice into a made one at the next load.
  o["language"] = s.language == Language::Unset ? bj::value(nullptr) : bj::value(language_code(s.language));
  o["assistant"] = s.assistant;
  o["tray"] = s.tray;
  return o;
}

std::string serialize_settings(const Settings& s) { return platform::json::pretty(settings_to_json(s)); }

SettingsResult<Settings> read_settings_file(const fs::path& path) {
  auto bytes = platform::json::read_document_bytes(path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  // A read that succeeds but yields no document gives the defaults and counts as success, so
  // load_settings does not turn to the fallback file for it.
  if (!*bytes) return Settings{};
  if (!platform::json::is_valid_utf8(**bytes))
    return std::unexpected(SettingsError{SettingsError::Kind::Io, "stream did not contain valid UTF-8"});
  return parse_settings(**bytes);
}

// Cannot fail: the worst case is the default settings. The path in the result is the file that
// later saves go to, so it must be kept together with the settings. Each start tries the given
// path first, so once that file is readable again it is used and the fallback is left aside.
LoadedSettings load_settings(const fs::path& path) {
  auto first = read_settings_file(path);
  if (first) return LoadedSettings{std::move(*first), path};
  LOG_WARN(kLogTarget, "settings not readable", {"error", first.error().text()}, {"path", path.string()});
  auto fallback = path;
  // replace_extension adds the dot itself: settings.json becomes settings.neu in the same
  // directory.
  fallback.replace_extension(kFallbackExtension);
  auto second = read_settings_file(fallback);
  if (second) return LoadedSettings{std::move(*second), fallback};
  // Both unreadable: start with the defaults; saves still go to the fallback
  // file, so neither broken file is overwritten by the other's content.
  LOG_WARN(kLogTarget, "settings not readable", {"error", second.error().text()}, {"path", fallback.string()});
  return LoadedSettings{Settings{}, fallback};
}

SettingsResult<void> save_settings_file(const fs::path& path, const Settings& s) {
  auto written = platform::json::write_file_atomic(path, serialize_settings(s));
  if (!written) return std::unexpected(io_error(written.error()));
  return {};
}

// Collects what the interface shows from the two separately locked stores, so the assistant part
// may be slightly newer than the rest. with_credentials and ollama_detected are not filled here
// and keep their initial values.
SettingsSnapshot settings_snapshot(SettingsState& state) {
  SettingsSnapshot snap;
  Language language;
  {
    std::lock_guard lock(state.mutex);
    snap.forward = state.settings.forward;
    snap.updater = state.settings.updater;
    snap.tray = state.settings.tray;
    snap.setup_completed = state.settings.setup_completed;
    snap.assistant = state.settings.assistant;
    language = state.settings.language;
  }
  snap.llm = state.llm.current();  // the assistant lock, taken after the application lock is released
  snap.language_chosen = language != Language::Unset;
  // Unset is reported as English; language_chosen is false then, which is how a reader of the
  // snapshot can tell it from a chosen English.
  snap.language = language == Language::De ? Language::De : Language::En;
  return snap;
}

bj::value snapshot_to_json(const SettingsSnapshot& s) {
  bj::object o;
  o["llm"] = orvu_agent::llm_settings_to_json(s.llm);
  o["forward"] = forward_settings_to_json(s.forward);
  o["updater"] = updater_settings_to_json(s.updater);
  o["tray"] = s.tray;
  bj::array creds;
  for (const auto& c : s.with_credentials) creds.emplace_back(c);
  o["withCredentials"] = std::move(creds);
  o["ollamaDetected"] = s.ollama_detected;
  o["language"] = language_code(s.language);
  o["languageChosen"] = s.language_chosen;
  o["setupCompleted"] = s.setup_completed;
  o["assistant"] = s.assistant;
  return o;
}

bool assistant_enabled(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.settings.assistant;
}

bool tray_enabled(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.settings.tray;
}

// Returns a copy, since a reference would be read after the lock is released.
ForwardSettings current_forward_settings(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.settings.forward;
}

UpdaterSettings current_updater_settings(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.settings.updater;
}

orvu_agent::LlmSettings current_llm_settings(const SettingsState& state) { return state.llm.current(); }

SettingsResult<void> replace_updater_settings(SettingsState& state, UpdaterSettings updater) {
  // Held through the file write as well, so two calls cannot save in a different order than they
  // changed the settings. If the save fails, the new values stay in memory and the caller gets the
  // error.
  std::lock_guard lock(state.mutex);
  state.settings.updater = std::move(updater);
  return save_settings_file(state.path, state.settings);
}

// Anything but De selects English, Unset included, which matches the language settings_snapshot
// reports.
void apply_catalog_language(Language language) {
  orvu_transport::CatalogLanguage::set(language == Language::De ? orvu_transport::Language::German
                                                                : orvu_transport::Language::English);
}

std::shared_ptr<SettingsState> load_settings_state() {
  // If no configuration directory can be had, the relative path settings.json is used, which means
  // the working directory.
  auto path = k8s_core::config_dir_with_migration("settings.json").value_or(fs::path("settings.json"));
  auto loaded = load_settings(path);
  apply_catalog_language(loaded.settings.language);
  auto llm_path = orvu_agent::llm_settings_path();
  auto llm = orvu_agent::load_llm_settings(llm_path);
  // Copied now because loaded.settings is moved into the state below, and the adoption can only
  // run once state->llm exists.
  auto legacy = loaded.settings.llm;
  // loaded.path may be the fallback file rather than the path computed above; storing it here is
  // what sends later saves to the right file.
  auto state = std::make_shared<SettingsState>(std::move(loaded.path), std::move(loaded.settings), std::move(llm_path),
                                               std::move(llm));
  orvu_agent::adopt_legacy_llm_settings(state->llm, legacy);
  return state;
}

}  // namespace k8s_app
