/*
 * Converts the LLM settings between llm.json text and typed structs, and keeps the current copy
 * behind a mutex. Text passes through parse_llm_settings and llm_settings_from_json into one
 * reader per section, and an error in a section fails the whole document; load_llm_settings then
 * logs it and falls back to defaults. Writing builds the JSON in the same shape and replaces the
 * file atomically. The process-wide redaction flag is separate state: LlmStore::replace and
 * adopt_legacy_llm_settings bring it in line with the settings, while loading and LlmStore::write
 * leave it alone.
 */
#include "orvu_agent/settings.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>

#include "k8s_core/naming.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace orvu_agent {

namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Result;
using platform::json::Fields;

namespace {

constexpr std::string_view kLogTarget = "orvu_agent::settings";
// The application's own target: adoption is part of loading its settings.
constexpr std::string_view kAppLogTarget = "k8s_app_lib::settings";

// Starts as true, so redaction is on until settings have been put into effect.
std::atomic<bool> g_redact_secrets{true};

// Adds where in the value a reading error happened ("providers.local").
platform::Error within(platform::Error e, const std::string& where) {
  // Nested calls append from the inside out: an error in a model entry ends in " (in modelInfo.m1)
  // (in providers.local)". Both the `message` parameter and `detail` get the suffix, so the two
  // texts keep naming the same place.
  auto suffix = fmt::format(" (in {})", where);
  for (auto& [k, v] : e.params)
    if (k == "message") v += suffix;
  e.detail += suffix;
  return e;
}

// `what` only names the value in the error; null is rejected like any other value that is not an
// object.
Result<Fields> object_of(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return Fields::wrong_type(what, "an object", v);
  return Fields(v.get_object());
}

// A boolean that must be present and must not be null.
Result<bool> required_bool(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  if (!v) return Fields::missing(key);
  if (!v->is_bool()) return Fields::wrong_type(key, "a boolean", *v);
  return v->get_bool();
}

Result<std::string> required_string(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  if (!v) return Fields::missing(key);
  if (!v->is_string()) return Fields::wrong_type(key, "a string", *v);
  return std::string(v->get_string());
}

// Only absence is handled here; the conversion to T is left to Fields::to_integer, with uint32 for
// tokenBudget and uint8 for maxIterations.
template <class T>
Result<T> required_integer(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  if (!v) return Fields::missing(key);
  return Fields::to_integer<T>(*v, key);
}

// An optional number: missing and null both mean unknown.
Result<std::optional<double>> optional_number(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  if (!v || v->is_null()) return std::optional<double>{};
  // Boost.JSON keeps integers and doubles as distinct kinds, so a price written as 3 arrives as
  // int64 and 3.5 as double. All three kinds are accepted and widened to double.
  if (v->is_double()) return std::optional<double>{v->get_double()};
  if (v->is_int64()) return std::optional<double>{static_cast<double>(v->get_int64())};
  if (v->is_uint64()) return std::optional<double>{static_cast<double>(v->get_uint64())};
  return Fields::wrong_type(key, "a number", *v);
}

// A key that may be missing (giving the default) but, when present, must be
// an object: null is no object.
Result<const bj::object*> optional_object(const Fields& f, std::string_view key) {
  const bj::value* v = f.get(key);
  // A null pointer means the key is missing. A non-null result points into the JSON instead of
  // copying it, so it must not outlive the parsed value.
  if (!v) return static_cast<const bj::object*>(nullptr);
  if (!v->is_object()) return Fields::wrong_type(key, "an object", *v);
  return &v->get_object();
}

Result<ModelInfo> model_info_from(const bj::value& v) {
  ORVU_TRY(Fields f, object_of(v, "modelInfo entry"));
  ModelInfo m;
  ORVU_TRY(m.prompt_usd_per_million, optional_number(f, "promptUsdPerMillion"));
  ORVU_TRY(m.completion_usd_per_million, optional_number(f, "completionUsdPerMillion"));
  ORVU_TRY(m.context_tokens, f.opt_integer<std::uint32_t>("contextTokens"));
  return m;
}

// The match is exact and case-sensitive, and the names must stay equal to those of
// provider_kind_name, or a written file could not be read back.
Result<ProviderKind> provider_kind_from(const Fields& f) {
  ORVU_TRY(std::string kind, required_string(f, "kind"));
  if (kind == "anthropic") return ProviderKind::Anthropic;
  if (kind == "openAiCompatible") return ProviderKind::OpenAiCompatible;
  auto m = fmt::format("unknown variant `{}`, expected `anthropic` or `openAiCompatible`", kind);
  return platform::fail("json.field", {{"message", m}, {"field", "kind"}}, m);
}

Result<ProviderConfig> provider_from(const bj::value& v) {
  ORVU_TRY(Fields f, object_of(v, "provider"));
  ProviderConfig p;
  ORVU_TRY(p.kind, provider_kind_from(f));
  ORVU_TRY(p.enabled, required_bool(f, "enabled"));
  ORVU_TRY(p.base_url, f.opt_str("baseUrl"));
  // A missing `models` leaves the list empty, but null is an error because it is not an array.
  // Order and duplicates are kept as written.
  if (const bj::value* models = f.get("models")) {
    if (!models->is_array()) return Fields::wrong_type("models", "an array", *models);
    for (const auto& m : models->get_array()) {
      if (!m.is_string()) return Fields::wrong_type("models", "an array of strings", m);
      p.models.emplace_back(m.get_string());
    }
  }
  ORVU_TRY(const bj::object* info, optional_object(f, "modelInfo"));
  if (info) {
    // The keys are not compared with `models`, so information about a model that is not listed
    // there is kept too.
    for (const auto& kv : *info) {
      auto m = model_info_from(kv.value());
      if (!m) return std::unexpected(within(std::move(m).error(), fmt::format("modelInfo.{}", std::string_view(kv.key()))));
      p.model_info.insert_or_assign(std::string(kv.key()), std::move(*m));
    }
  }
  return p;
}

Result<RoleConfig> role_from(const bj::value& v) {
  ORVU_TRY(Fields f, object_of(v, "role"));
  RoleConfig r;
  ORVU_TRY(r.provider, required_string(f, "provider"));
  ORVU_TRY(r.model, required_string(f, "model"));
  return r;
}

// When the section is present all five fields are required; defaults apply only when the whole
// section is missing (see llm_settings_from_json).
Result<SafetySettings> safety_from(const bj::object& o) {
  Fields f(o);
  SafetySettings s;
  ORVU_TRY(s.read_tools_auto, required_bool(f, "readToolsAuto"));
  ORVU_TRY(s.exec_in_pod_enabled, required_bool(f, "execInPodEnabled"));
  ORVU_TRY(s.redact_secrets, required_bool(f, "redactSecrets"));
  ORVU_TRY(s.token_budget, required_integer<std::uint32_t>(f, "tokenBudget"));
  ORVU_TRY(s.max_iterations, required_integer<std::uint8_t>(f, "maxIterations"));
  return s;
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == key) return true;
  return false;
}

// Which objects of llm.json are records (whose fields may not repeat) and
// which are maps of the user's names (where the later entry wins).
bool llm_record_field(platform::json::KeyPath path, std::string_view key) {
  auto at = [&](std::size_t i, std::string_view name) { return path[i] && *path[i] == name; };
  switch (path.size()) {
    case 0: return is_one_of(key, {"providers", "roles", "safety"});
    case 1:
      if (at(0, "safety"))
        return is_one_of(key, {"readToolsAuto", "execInPodEnabled", "redactSecrets", "tokenBudget", "maxIterations"});
      return false;  // the providers and roles maps
    case 2:
      if (at(0, "providers") && path[1]) return is_one_of(key, {"kind", "enabled", "baseUrl", "models", "modelInfo"});
      if (at(0, "roles") && path[1]) return is_one_of(key, {"provider", "model"});
      return false;
    case 4:
      if (at(0, "providers") && path[1] && at(2, "modelInfo") && path[3])
        return is_one_of(key, {"promptUsdPerMillion", "completionUsdPerMillion", "contextTokens"});
      return false;
    default: return false;  // a provider's modelInfo map, or values the reader skips
  }
}

// JSON has no NaN or infinity, so these are written as null, which optional_number reads back as
// unknown.
bj::value optional_price(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return nullptr;
  return *d;
}

// Prefers the bare text in the `error` parameter and uses the full description when that is empty.
std::string os_error_text(const platform::Error& e) {
  const auto& text = e.param("error");
  return text.empty() ? e.describe() : text;
}

}  // namespace

std::string_view provider_kind_name(ProviderKind k) noexcept {
  return k == ProviderKind::Anthropic ? "anthropic" : "openAiCompatible";
}

// Each of the three sections may be missing and then keeps its default, so {} is valid, while a
// null section is an error. The first bad entry ends the reading and no partial settings are
// returned.
Result<LlmSettings> llm_settings_from_json(const bj::value& v) {
  ORVU_TRY(Fields f, object_of(v, "llm"));
  LlmSettings s;
  ORVU_TRY(const bj::object* providers, optional_object(f, "providers"));
  if (providers) {
    for (const auto& kv : *providers) {
      auto p = provider_from(kv.value());
      if (!p) return std::unexpected(within(std::move(p).error(), fmt::format("providers.{}", std::string_view(kv.key()))));
      s.providers.insert_or_assign(std::string(kv.key()), std::move(*p));
    }
  }
  ORVU_TRY(const bj::object* roles, optional_object(f, "roles"));
  if (roles) {
    for (const auto& kv : *roles) {
      auto r = role_from(kv.value());
      if (!r) return std::unexpected(within(std::move(r).error(), fmt::format("roles.{}", std::string_view(kv.key()))));
      s.roles.insert_or_assign(std::string(kv.key()), std::move(*r));
    }
  }
  ORVU_TRY(const bj::object* safety, optional_object(f, "safety"));
  if (safety) {
    auto sf = safety_from(*safety);
    if (!sf) return std::unexpected(within(std::move(sf).error(), "safety"));
    s.safety = *sf;
  }
  return s;
}

Result<LlmSettings> parse_llm_settings(std::string_view text) {
  if (platform::json::starts_with_bom(text)) {
    std::string m = "byte-order mark before the document";
    return platform::fail("json.invalid", {{"message", m}, {"line", "1"}, {"column", "1"}}, m + " at line 1 column 1");
  }
  ORVU_TRY(bj::value v, platform::json::parse_records(text, llm_record_field));
  return llm_settings_from_json(v);
}

bj::value llm_settings_to_json(const LlmSettings& s) {
  bj::object providers;
  for (const auto& [name, p] : s.providers) {
    bj::object o;
    o["kind"] = provider_kind_name(p.kind);
    o["enabled"] = p.enabled;
    // `baseUrl` is left out when unset and `modelInfo` when empty, since provider_from accepts
    // their absence. `models` is written even when empty.
    if (p.base_url) o["baseUrl"] = *p.base_url;
    bj::array models;
    for (const auto& m : p.models) models.emplace_back(m);
    o["models"] = std::move(models);
    if (!p.model_info.empty()) {
      bj::object info;
      for (const auto& [id, m] : p.model_info) {
        bj::object mi;
        mi["promptUsdPerMillion"] = optional_price(m.prompt_usd_per_million);
        mi["completionUsdPerMillion"] = optional_price(m.completion_usd_per_million);
        // Widening uint32 to int64 cannot overflow; an unknown size is written as null.
        mi["contextTokens"] = m.context_tokens ? bj::value(static_cast<std::int64_t>(*m.context_tokens)) : nullptr;
        info[id] = std::move(mi);
      }
      o["modelInfo"] = std::move(info);
    }
    providers[name] = std::move(o);
  }
  bj::object roles;
  for (const auto& [name, r] : s.roles) roles[name] = bj::object{{"provider", r.provider}, {"model", r.model}};
  // All five fields are always written, because safety_from rejects a section that lacks one.
  bj::object safety;
  safety["readToolsAuto"] = s.safety.read_tools_auto;
  safety["execInPodEnabled"] = s.safety.exec_in_pod_enabled;
  safety["redactSecrets"] = s.safety.redact_secrets;
  safety["tokenBudget"] = static_cast<std::int64_t>(s.safety.token_budget);
  safety["maxIterations"] = static_cast<std::int64_t>(s.safety.max_iterations);
  bj::object out;
  out["providers"] = std::move(providers);
  out["roles"] = std::move(roles);
  out["safety"] = std::move(safety);
  return out;
}

std::string serialize_llm_settings(const LlmSettings& s) { return platform::json::pretty(llm_settings_to_json(s)); }

// Returns the role as configured; whether its provider exists in `providers` is not checked here.
std::optional<RoleConfig> chat_role(const LlmSettings& s) {
  auto it = s.roles.find("chat");
  if (it == s.roles.end()) return std::nullopt;
  return it->second;
}

fs::path llm_settings_path_in(const std::optional<fs::path>& base) {
  // Without a base folder the path is relative, so it depends on the process's working directory.
  if (!base) return fs::path("llm.json");
  return *base / k8s_core::kFamilyFolder / "llm.json";
}

fs::path llm_settings_path() { return llm_settings_path_in(k8s_core::user_config_base()); }

// Never reports failure to the caller: every problem yields default settings, and the log tells
// which step failed.
LlmSettings load_llm_settings(const fs::path& path) {
  auto bytes = platform::json::read_document_bytes(path);
  if (!bytes) {
    LOG_WARN(kLogTarget, "llm settings not readable", {"path", path.string()}, {"error", os_error_text(bytes.error())});
    return {};
  }
  // The read succeeded but there is no document: defaults without a warning.
  if (!*bytes) return {};
  const std::string& text = **bytes;
  // Checked apart from the parse so that wrongly encoded bytes are logged as a reading problem,
  // not as a JSON error.
  if (!platform::json::is_valid_utf8(text)) {
    LOG_WARN(kLogTarget, "llm settings not readable", {"path", path.string()},
             {"error", "stream did not contain valid UTF-8"});
    return {};
  }
  auto parsed = parse_llm_settings(text);
  if (!parsed) {
    LOG_WARN(kLogTarget, "llm settings unreadable", {"path", path.string()}, {"error", parsed.error().detail});
    return {};
  }
  return std::move(*parsed);
}

Result<void> write_llm_settings_file(const fs::path& path, const LlmSettings& s) {
  // The helper writes llm.json.tmp, syncs it and renames it over llm.json.
  return platform::json::write_file_atomic(path, serialize_llm_settings(s));
}

// Returns a copy, so the caller works on it without the lock and does not see later changes.
LlmSettings LlmStore::current() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The caller must hold `mutex_`, as write() and replace() do. Memory is updated before the file,
// so current() returns the new settings even when the write fails.
Result<void> LlmStore::write_locked(LlmSettings s) {
  settings_ = std::move(s);
  return write_llm_settings_file(path_, settings_);
}

// Leaves the redaction flag as it is; a caller that needs it updated does so itself, as
// adopt_legacy_llm_settings does.
Result<void> LlmStore::write(LlmSettings s) {
  std::lock_guard lock(mutex_);
  return write_locked(std::move(s));
}

Result<void> LlmStore::replace(LlmSettings s) {
  std::lock_guard lock(mutex_);
  // Read before `s` is moved into write_locked.
  bool redact = s.safety.redact_secrets;
  auto written = write_locked(std::move(s));
  if (!written) return platform::fail("ipc.settingsNotSaved", {{"error", os_error_text(written.error())}});
  // Set while the lock is still held, so that of two concurrent calls the one that stores its
  // settings last also sets the flag last.
  set_redact_secrets(redact);
  return {};
}

// Takes over settings from an older place only if they parse, name at least one provider and
// llm.json does not exist yet. Each way out runs `finish`, so the flag follows the store's
// settings whether or not anything was adopted.
void adopt_legacy_llm_settings(LlmStore& store, const bj::value& legacy) {
  auto finish = [&] { set_redact_secrets(store.current().safety.redact_secrets); };
  if (legacy.is_null()) return finish();
  auto settings = llm_settings_from_json(legacy);
  if (!settings) return finish();
  std::error_code ec;
  auto st = fs::status(store.path(), ec);
  // An existing file wins whatever it contains, even when loading it gave only defaults.
  if (!ec && fs::exists(st)) return finish();
  // Without providers nothing is adopted, not even the legacy roles or safety values.
  if (settings->providers.empty()) return finish();
  LOG_INFO(kLogTarget, "adopting llm settings into the shared file", {"path", store.path().string()});
  auto written = store.write(std::move(*settings));
  if (!written) LOG_WARN(kAppLogTarget, "could not adopt the llm settings", {"error", os_error_text(written.error())});
  // After a failed write the store still holds the adopted settings in memory, so the flag is
  // taken from them.
  finish();
}

// Relaxed order is enough for a lone flag through which no other data is published.
bool redact_secrets_enabled() noexcept { return g_redact_secrets.load(std::memory_order_relaxed); }
void set_redact_secrets(bool on) noexcept { g_redact_secrets.store(on, std::memory_order_relaxed); }

}  // namespace orvu_agent
