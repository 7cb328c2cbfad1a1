// The launch steps inside the process: every shared state the commands
// receive is registered, and the process-wide switches follow the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "k8s_app/log_commands.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/setup_app.hpp"
#include "k8s_app/update_state.hpp"
#include "k8s_core/app_state.hpp"
#include "orvu_agent/settings.hpp"
#include "orvu_transport/catalog.hpp"
#include "support/config_env.hpp"

namespace {

using orvu_test::EnvVar;
using orvu_test::spit;
using orvu_test::TempConfig;

// Puts the process-wide switches back for the other tests.
struct SwitchGuard {
  ~SwitchGuard() {
    orvu_agent::set_redact_secrets(true);
    orvu_transport::CatalogLanguage::set(orvu_transport::Language::German);
  }
};

TEST(SetupApp, RegistersEveryStateAndSetsTheSwitches) {
  TempConfig cfg;
  EnvVar kubeconfig("KUBECONFIG", std::nullopt);
  SwitchGuard guard;
  spit(cfg.home / ".kube" / "config",
       "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
       "contexts:\n- name: one\n  context:\n    cluster: c\n");
  spit(cfg.base / "orvu" / "k8s" / "settings.json", R"({"language":"en"})");
  spit(cfg.base / "orvu" / "llm.json", R"({"providers":{},"roles":{},"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":0,"maxIterations":20}})");

  boost::asio::io_context io;
  platform::shell::Shell sh(io.get_executor());
  auto r = k8s_app::setup_app(sh);
  ASSERT_TRUE(r.has_value()) << k8s_core::to_text(r.error());

  auto app = sh.state<k8s_core::AppState>();
  ASSERT_TRUE(app);
  {
    std::lock_guard lock(app->store_mutex);
    ASSERT_EQ(app->store.contexts.size(), 1u);
    EXPECT_EQ(app->store.contexts[0].context_name, "one");
    EXPECT_EQ(app->store.metadata_path, cfg.base / "orvu" / "k8s" / "contexts.json");
  }
  EXPECT_FALSE(app->transport);
  EXPECT_TRUE(sh.state<k8s_app::Pumps>());
  EXPECT_TRUE(sh.state<k8s_app::LogPumps>());
  EXPECT_TRUE(sh.state<k8s_app::ShellPumps>());
  auto settings = sh.state<k8s_app::SettingsState>();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->path, cfg.base / "orvu" / "k8s" / "settings.json");
  EXPECT_EQ(settings->llm.path(), cfg.base / "orvu" / "llm.json");
  auto update = sh.state<k8s_app::PendingUpdate>();
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->update);

  EXPECT_FALSE(orvu_agent::redact_secrets_enabled());
  EXPECT_EQ(orvu_transport::CatalogLanguage::get(), orvu_transport::Language::English);
  // contexts.json is not created by the launch.
  EXPECT_FALSE(std::filesystem::exists(cfg.base / "orvu" / "k8s" / "contexts.json"));
}

}  // namespace
