// The launch steps inside the process: every shared state the commands
// receive is registered, and the process-wide switches follow the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "k8s_app/investigate.hpp"
#include "k8s_app/log_commands.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/setup_app.hpp"
#include "k8s_app/update_state.hpp"
#include "k8s_core/alert_history.hpp"
#include "k8s_core/app_state.hpp"
#include "orvu_agent/settings.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/known_hosts.hpp"
#include "support/config_env.hpp"

namespace {

using orvu_test::EnvVar;
using orvu_test::spit;
using orvu_test::TempConfig;

// Puts the process-wide switches back for the other tests.
struct SwitchGuard {
  // A failed ASSERT returns from the test body, so the reset sits in a destructor and runs on that
  // path too. The values undo what the first test sets through its files: redaction off and the
  // language English.
  ~SwitchGuard() {
    orvu_agent::set_redact_secrets(true);
    orvu_transport::CatalogLanguage::set(orvu_transport::Language::German);
  }
};

TEST(SetupApp, RegistersEveryStateAndSetsTheSwitches) {
  // The kubeconfig and both settings files have to be on disk before setup_app runs, because the
  // checks below expect their content to be in effect as soon as it returns.
  TempConfig cfg;
  EnvVar kubeconfig("KUBECONFIG", std::nullopt);
  SwitchGuard guard;
  spit(cfg.home / ".kube" / "config",
       "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
       "contexts:\n- name: one\n  context:\n    cluster: c\n");
  spit(cfg.base / "orvu" / "k8s" / "settings.json", R"({"language":"en"})");
  // redactSecrets is false here so that the check on the process-wide switch can tell a value
  // taken from the file from the true that SwitchGuard restores.
  spit(cfg.base / "orvu" / "llm.json", R"({"providers":{},"roles":{},"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":0,"maxIterations":20}})");

  boost::asio::io_context io;
  // The test does not run io itself, so the checks rest on what setup_app has done by the time it
  // returns.
  platform::shell::Shell sh(io.get_executor());
  auto r = k8s_app::setup_app(sh);
  ASSERT_TRUE(r.has_value()) << k8s_core::to_text(r.error());

  auto app = sh.state<k8s_core::AppState>();
  ASSERT_TRUE(app);
  {
    // The store is read under its mutex, and the inner block releases the lock before the
    // remaining checks.
    std::lock_guard lock(app->store_mutex);
    ASSERT_EQ(app->store.contexts.size(), 1u);
    EXPECT_EQ(app->store.contexts[0].context_name, "one");
    EXPECT_EQ(app->store.metadata_path, cfg.base / "orvu" / "k8s" / "contexts.json");
  }
  EXPECT_TRUE(app->transport) << "a missing known_hosts file still gives SSH transport";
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
  // The alert investigations: two permits, nothing recent, nothing wired.
  auto investigations = sh.state<k8s_app::Investigations>();
  ASSERT_TRUE(investigations);
  // Both permits are free because no investigation has started; a lower count here would mean that
  // the launch itself took one.
  EXPECT_EQ(investigations->permits->available(), 2u);
  EXPECT_TRUE(investigations->recent.empty());
  EXPECT_TRUE(investigations->wired().empty());
  // The alert history in the configuration directory, nothing read or created yet.
  auto history = sh.state<k8s_core::AlertHistory>();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->dir(), cfg.base / "orvu" / "k8s" / "alerts");
  EXPECT_FALSE(std::filesystem::exists(history->dir()));

  // Both switches are global to the process and not part of the shell, so they are read through
  // their own accessors.
  EXPECT_FALSE(orvu_agent::redact_secrets_enabled());
  EXPECT_EQ(orvu_transport::CatalogLanguage::get(), orvu_transport::Language::English);
  // contexts.json is not created by the launch.
  EXPECT_FALSE(std::filesystem::exists(cfg.base / "orvu" / "k8s" / "contexts.json"));
}

TEST(SetupApp, KnownHostsLoadedOrTunnelSupportUnavailable) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // home/.ssh/known_hosts; none: missing
    bool loaded;
    std::size_t entries;
  };
  // In the second case the comment line is not an entry, so three lines give two entries. In the
  // third, 0xC3 opens a two-byte UTF-8 sequence but 0x28 is no continuation byte; the good first
  // line does not save the file, and no store is registered.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, true, 0},
      {"two entries", "# mine\nh ssh-ed25519 K\n[h]:2222 ssh-rsa L\n", true, 2},
      {"not UTF-8", "h ssh-ed25519 K\n\xC3\x28 ssh-rsa L\n", false, 0},
  };
  for (const auto& c : cases) {
    // Each case gets its own home, shell and log capture, so a store or a warning from one case
    // cannot satisfy the next.
    TempConfig cfg;
    EnvVar kubeconfig("KUBECONFIG", std::nullopt);
    SwitchGuard guard;
    if (c.file) spit(cfg.home / ".ssh" / "known_hosts", *c.file);
    orvu_test::LogCapture log;
    boost::asio::io_context io;
    platform::shell::Shell sh(io.get_executor());
    auto r = k8s_app::setup_app(sh);
    // The log is taken before the first assertion, so the text is at hand for the failure messages
    // below.
    auto text = log.take();
    ASSERT_TRUE(r.has_value()) << c.name;
    auto store = sh.state<orvu_transport::KnownHosts>();
    EXPECT_EQ(bool(store), c.loaded) << c.name;
    if (store) {
      EXPECT_EQ(store->entries().size(), c.entries) << c.name;
      EXPECT_EQ(store->path(), cfg.home / ".ssh" / "known_hosts") << c.name;
    }
    bool warned = text.find("tunnel support unavailable") != std::string::npos;
    // The warning and the registered store exclude each other: a missing file loads as an empty
    // store and has to stay silent.
    EXPECT_EQ(warned, !c.loaded) << c.name << ":\n" << text;
    if (warned) {
      EXPECT_NE(text.find("WARN k8s_app_lib: tunnel support unavailable error="), std::string::npos) << text;
      EXPECT_NE(text.find("valid UTF-8"), std::string::npos) << text;
    }
    // An unusable known_hosts file costs the transport but not the launch: setup_app still
    // succeeded above, and AppState exists with an empty transport.
    EXPECT_EQ(bool(sh.state<k8s_core::AppState>()->transport), c.loaded) << c.name;
  }
}

}  // namespace
