/*
 * Passes the Prometheus requests on to the core and adapts their answers to the command table. The
 * token handler is an ordinary function without shared state, while the probe and the host key
 * handlers are coroutines that own the state they are given.
 */
#include "k8s_app/prometheus_commands.hpp"

#include <utility>

#include "k8s_core/prometheus.hpp"
#include "k8s_core/prometheus_route.hpp"

namespace k8s_app {

platform::Result<bool> set_prometheus_token(std::string id, std::optional<std::string> token) {
  auto r = k8s_core::set_prometheus_token(id, std::move(token));
  // The core's error is passed on as it stands, with no conversion by to_text.
  if (!r) return std::unexpected(verbatim(std::move(r).error()));
  return *r;
}

// Returns a bare value and no Result, so a failed probe still reaches the caller as a normal
// answer.
boost::asio::awaitable<boost::json::value> test_prometheus(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                           k8s_core::PrometheusConfig prometheus) {
  auto probe = co_await k8s_core::test_prometheus(std::move(state), std::move(id), std::move(prometheus));
  co_return k8s_core::prometheus_probe_to_json(probe);
}

boost::asio::awaitable<platform::Result<boost::json::value>> trust_prometheus_host_key(
    std::shared_ptr<k8s_core::AppState> state, k8s_core::PrometheusConfig prometheus,
    std::optional<std::string> fingerprint) {
  auto trusted =
      co_await k8s_core::trust_prometheus_host_key(std::move(state), std::move(prometheus), std::move(fingerprint));
  if (!trusted) co_return std::unexpected(verbatim(std::move(trusted).error()));
  // The core's answer becomes a JSON value of its own, without a surrounding object.
  co_return boost::json::value(std::move(*trusted));
}

void add_prometheus_commands(CommandTable& table) {
  table.add(sync_command("set_prometheus_token", "k8s_app_lib::commands", &set_prometheus_token, text("id"),
                         opt_text("token")));
  // The record's type is deduced from the converter function, so it is not spelled out here.
  table.add(async_command("test_prometheus", "k8s_app_lib::commands", &test_prometheus,
                          state<k8s_core::AppState>("state", "AppState"), text("id"),
                          record("prometheus", "PrometheusConfig", &k8s_core::prometheus_config_from_json)));
  table.add(async_command("trust_prometheus_host_key", "k8s_app_lib::commands", &trust_prometheus_host_key,
                          state<k8s_core::AppState>("state", "AppState"),
                          record("prometheus", "PrometheusConfig", &k8s_core::prometheus_config_from_json),
                          opt_text("fingerprint")));
}

}  // namespace k8s_app
