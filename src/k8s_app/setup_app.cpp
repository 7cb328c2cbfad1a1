#include "k8s_app/setup_app.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "k8s_app/contexts_changed.hpp"
#include "k8s_app/investigate.hpp"
#include "k8s_app/kubeconfig_watch.hpp"
#include "k8s_app/log_commands.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_app/run_app.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/update_commands.hpp"
#include "k8s_app/update_state.hpp"
#include "k8s_core/alert_history.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "k8s_core/context_store.hpp"
#include "k8s_core/naming.hpp"
#include "orvu_agent/settings.hpp"
#include "orvu_transport/known_hosts.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "platform/home_dir.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "k8s_app_lib";

}  // namespace

// The order of the steps matters: each state is registered before the steps
// after it run, the catalogue language is set only once the settings are read
// (so the three fatal texts always render in the catalogue's start language),
// and the background tasks start last, when everything they look up exists.
std::expected<void, k8s_core::CoreError> setup_app(platform::shell::Shell& sh) {
  // 1. Where contexts.json lives; the first lookup may migrate an older
  // configuration directory.
  std::optional<fs::path> metadata_path = k8s_core::contexts_file_path();

  // 2. The metadata document: missing gives an empty one; unreadable or
  // invalid stops the launch.
  auto document = k8s_core::load_contexts_document(metadata_path);
  if (!document) return std::unexpected(std::move(document).error());

  // 3. The context store with every kubeconfig loaded; a file that fails is
  // listed in the store's failures and never stops the launch.
  auto store = k8s_core::make_context_store(*metadata_path, std::move(*document));
  k8s_core::load_kubeconfigs(store);

  // 4.
  LOG_INFO(kTarget, "kubeconfig discovery finished", {"contexts", store.contexts.size()},
           {"failures", store.failures.size()});

  // 5. The files the kubeconfig watcher follows, fixed for the run.
  std::vector<fs::path> watch_list = k8s_core::discover_kubeconfig_paths(store);

  // 6. The user's SSH known hosts, kept for the run, with the connector
  // around them and the tunnel manager on the asynchronous runtime: the SSH
  // transport handle. Any failure leaves the run without SSH transport.
  std::shared_ptr<orvu_transport::TunnelManager> transport;
  if (auto known_hosts = orvu_transport::load_known_hosts(platform::user_home_dir())) {
    auto connector = std::make_shared<orvu_transport::SshConnector>(*known_hosts);
    transport = orvu_transport::tunnel_manager_new(std::move(connector), platform::runtime::executor());
    sh.manage(std::move(*known_hosts));
  } else {
    LOG_WARN(kTarget, "tunnel support unavailable", {"error", known_hosts.error().detail});
  }

  // 7.
  auto app_state = std::make_shared<k8s_core::AppState>(std::move(store));
  app_state->transport = std::move(transport);
  sh.manage(std::move(app_state));

  // 8. The pump registries, in this order.
  sh.manage(std::make_shared<Pumps>());
  sh.manage(std::make_shared<LogPumps>());
  sh.manage(std::make_shared<ShellPumps>());

  // 9. Application settings (with their fallback file), then the catalogue
  // language: "de" German, "en" and none English.
  auto settings_path = k8s_core::config_dir_with_migration("settings.json").value_or(fs::path("settings.json"));
  LoadedSettings loaded = load_settings(settings_path);
  apply_catalog_language(loaded.settings.language);

  // 10. Assistant settings from the family's shared llm.json; an unreadable
  // or invalid file is logged, left untouched and replaced by the defaults.
  fs::path llm_path = orvu_agent::llm_settings_path();
  orvu_agent::LlmSettings llm = orvu_agent::load_llm_settings(llm_path);

  boost::json::value legacy_llm = loaded.settings.llm;
  auto settings = std::make_shared<SettingsState>(std::move(loaded.path), std::move(loaded.settings),
                                                  std::move(llm_path), std::move(llm));
  // 11-12. Adoption of the assistant settings an older version kept in
  // settings.json (only while llm.json does not exist), then the
  // secret-redaction switch from the settings in force.
  orvu_agent::adopt_legacy_llm_settings(settings->llm, legacy_llm);

  // 13.
  sh.manage(std::move(settings));

  // 14-15. Stored conversations (load, prune, load again) and the
  // conversation registry join here with the assistant.

  // 16. The assistant's state and its exec confirmations register here;
  // the alert investigations (2 permits, nothing recent, nothing wired)
  // before the update slot.
  sh.manage(std::make_shared<Investigations>());
  sh.manage(std::make_shared<PendingUpdate>());

  // 17. The alert history: its folder, or the relative "alerts" when the
  // configuration directory cannot be resolved; nothing is read or created
  // before a context needs it.
  sh.manage(std::make_shared<k8s_core::AlertHistory>(
      k8s_core::config_dir_with_migration("alerts").value_or(fs::path("alerts"))));

  // 18. Background tasks, each detached: the kubeconfig watcher over
  // `watch_list`, the contexts-changed task, the update check at start and
  // the alert runner wiring.
  start_kubeconfig_watch_task(sh, std::move(watch_list));
  start_contexts_changed_task(sh);
  start_update_on_start_task(sh);
  start_alert_runner_wiring_task(sh);

  // 19.
  return {};
}

std::optional<int> run_setup_hook(platform::shell::Shell& sh) {
  auto r = setup_app(sh);
  if (r) return std::nullopt;
  std::string line = setup_failure(k8s_core::to_text(r.error()));
  LOG_ERROR(kTarget, line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return kStartFailedExit;
}

}  // namespace k8s_app
