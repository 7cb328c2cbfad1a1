#pragma once
// The Prometheus commands. `test_prometheus` {id, prometheus} runs an edited
// configuration's queries once by its route and answers a probe whose
// failures lie inside it; it runs as a task. `set_prometheus_token` {id,
// token} keeps a context's bearer token in the credential store. It runs on the main
// thread and answers at once (the store's calls are short D-Bus round trips
// there); it never changes the context's metadata: the interface saves the
// answer as the context's usesToken itself.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// true: the trimmed token is stored; false: the entry is gone (blank or null
// token). A store failure answers "Schlüsselbund nicht verfügbar: " and the
// store's text, German in every language.
platform::Result<bool> set_prometheus_token(std::string id, std::optional<std::string> token);

// The probe {ok, series, message, pendingHostKey} of one run.
boost::asio::awaitable<boost::json::value> test_prometheus(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                           k8s_core::PrometheusConfig prometheus);

// `trust_prometheus_host_key` {prometheus, fingerprint?}: accepts the bastion
// key the configuration's own tunnel waits for; the host, or "" when the
// tunnel is up already. Runs as a task (it may wait for the tunnel).
boost::asio::awaitable<platform::Result<boost::json::value>> trust_prometheus_host_key(
    std::shared_ptr<k8s_core::AppState> state, k8s_core::PrometheusConfig prometheus,
    std::optional<std::string> fingerprint);

void add_prometheus_commands(CommandTable& table);

}  // namespace k8s_app
