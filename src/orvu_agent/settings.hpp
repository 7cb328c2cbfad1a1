#pragma once
// The assistant settings: which model providers the user has set up, which
// provider and model serve each role, and the safety limits. One file,
// llm.json, in the product family's folder (shared by the family's products),
// read once at start and rewritten whole on every change. API keys are not
// part of it; they live in the credential store.
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvu_agent {

enum class ProviderKind : std::uint8_t { Anthropic, OpenAiCompatible };

// "anthropic" / "openAiCompatible"
std::string_view provider_kind_name(ProviderKind k) noexcept;

// What is known of one model; nothing means unknown.
struct ModelInfo {
  std::optional<double> prompt_usd_per_million;
  std::optional<double> completion_usd_per_million;
  std::optional<std::uint32_t> context_tokens;
  bool operator==(const ModelInfo&) const = default;
};

struct ProviderConfig {
  ProviderKind kind = ProviderKind::OpenAiCompatible;
  bool enabled = false;
  // None: the local default server (OpenAI-compatible kind); the Anthropic
  // kind always uses its provider's endpoint.
  std::optional<std::string> base_url;
  std::vector<std::string> models;
  std::map<std::string, ModelInfo> model_info;  // ordered by model id, byte-wise
  bool operator==(const ProviderConfig&) const = default;
};

struct RoleConfig {
  std::string provider;  // a name among the providers; not checked here
  std::string model;
  bool operator==(const RoleConfig&) const = default;
};

struct SafetySettings {
  bool read_tools_auto = true;
  bool exec_in_pod_enabled = false;
  bool redact_secrets = true;
  std::uint32_t token_budget = 200000;  // 0: no limit
  std::uint8_t max_iterations = 20;
  bool operator==(const SafetySettings&) const = default;
};

struct LlmSettings {
  std::map<std::string, ProviderConfig> providers;  // std::string orders byte-wise, as the file does
  std::map<std::string, RoleConfig> roles;
  SafetySettings safety;
  bool operator==(const LlmSettings&) const = default;
};

// Reads an already parsed value (the argument of set_llm_settings, the legacy
// copy in settings.json): unknown keys skipped at every level, a missing
// required key, a wrong type or an out-of-range number rejects the whole
// value. Errors carry the key "json.field" with the parameter message.
platform::Result<LlmSettings> llm_settings_from_json(const boost::json::value& v);

// Reads the text of llm.json: the rules above, plus a field of a record given
// twice rejects the text (a provider, role or model id given twice in its map
// does not: the later entry wins), no byte-order mark, nothing but white space
// after the value.
platform::Result<LlmSettings> parse_llm_settings(std::string_view text);

// The JSON form, for the file and for the settings snapshot: "baseUrl" only
// when set, "models" always, "modelInfo" only when not empty, every ModelInfo
// with its three keys (null for unknown and for a price that is not finite).
boost::json::value llm_settings_to_json(const LlmSettings& s);
// The bytes of llm.json: two-space indent, no line break after the last brace.
std::string serialize_llm_settings(const LlmSettings& s);

// The role that conversations use, if one is set.
std::optional<RoleConfig> chat_role(const LlmSettings& s);

// <base>/orvu/llm.json; the bare name "llm.json" without a base directory.
std::filesystem::path llm_settings_path_in(const std::optional<std::filesystem::path>& base);
std::filesystem::path llm_settings_path();

// Reads the file once at start: missing gives the defaults silently; an
// unreadable or malformed file gives the defaults with a warning and stays on
// disk unchanged.
LlmSettings load_llm_settings(const std::filesystem::path& path);

// The settings in force and the path of their file, behind one lock. Callers
// copy the settings out under the lock and never keep a reference into it.
class LlmStore {
 public:
  LlmStore(std::filesystem::path path, LlmSettings settings) : path_(std::move(path)), settings_(std::move(settings)) {}
  LlmStore(const LlmStore&) = delete;
  LlmStore& operator=(const LlmStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  LlmSettings current() const;

  // Makes `s` the settings in force, then writes the file (llm.json.tmp, then
  // renamed over llm.json). The new settings stay in force when the write
  // fails. The error is "io.write" with the parameter error (the system's text).
  platform::Result<void> write(LlmSettings s);

  // The change of set_llm_settings: write() under the lock, then, only when
  // the file was written, the redaction switch from the new settings. A
  // failed write answers "ipc.settingsNotSaved" {error}.
  platform::Result<void> replace(LlmSettings s);

 private:
  platform::Result<void> write_locked(LlmSettings s);

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  LlmSettings settings_;
};

// Writes `s` to `path` as llm.json is written; no state involved.
platform::Result<void> write_llm_settings_file(const std::filesystem::path& path, const LlmSettings& s);

// Right after loading: when the legacy value reads as settings with at least
// one provider and nothing exists at the store's path, those settings take
// over and are written to the shared file. Finally sets the redaction switch
// from the settings in force.
void adopt_legacy_llm_settings(LlmStore& store, const boost::json::value& legacy);

// The process-wide redaction switch: Secret values are replaced before a
// manifest reaches a model while it is on. On at process start; written by the
// start-up and by a successful settings change, read without a lock.
bool redact_secrets_enabled() noexcept;
void set_redact_secrets(bool on) noexcept;

}  // namespace orvu_agent
