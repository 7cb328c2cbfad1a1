#include "k8s_core/prometheus_route.hpp"

#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "k8s_core/core_error.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using Secret = platform::creds::Secret;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The store's answer for the token of `id`, read off the runtime's workers.
rt::Task<std::expected<std::optional<Secret>, std::string>> read_token(std::string id) {
  // A named call: GCC 12 frees temporaries inside co_await too early.
  auto load = [id = std::move(id)] { return load_prometheus_token(id); };
  co_return co_await platform::run_blocking(std::move(load));
}

}  // namespace

PrometheusRoute prometheus_route(const PrometheusConfig& config) {
  if (config.tunnel) return {PrometheusRoute::Kind::OwnTunnel, config.tunnel};
  return {config.through_tunnel ? PrometheusRoute::Kind::Cluster : PrometheusRoute::Kind::Direct, std::nullopt};
}

rt::Task<std::optional<PrometheusSource>> prometheus_for_connect(std::string context_id, PrometheusConfig config,
                                                                std::optional<std::string> cluster_proxy) {
  const PrometheusRoute route = prometheus_route(config);
  std::optional<std::string> proxy;
  switch (route.kind) {
    case PrometheusRoute::Kind::OwnTunnel:
      // No road of the user's choosing exists: no client, so the token stays
      // home and the poller takes the metrics API.
      LOG_WARN(kSessionLogTarget, "Prometheus asks for its own tunnel, but tunnels are unavailable here");
      co_return std::nullopt;
    case PrometheusRoute::Kind::Cluster:
      proxy = std::move(cluster_proxy);
      break;
    case PrometheusRoute::Kind::Direct:
      break;
  }
  if (blank(config.url)) co_return std::nullopt;

  std::optional<Secret> token;
  if (config.uses_token) {
    std::string token_id = context_id;
    auto read = co_await read_token(std::move(token_id));
    if (!read)
      LOG_WARN(kSessionLogTarget, "Prometheus token not readable", {"error", read.error()});
    else
      token = std::move(*read);
  }
  auto source = build_prometheus_client(rt::executor(), config, std::move(proxy), std::move(token));
  if (!source) {
    LOG_WARN(kSessionLogTarget, "Prometheus not usable", {"error", orvu_transport::error_text(source.error())});
    co_return std::nullopt;
  }
  co_return std::move(*source);
}

bj::value prometheus_probe_to_json(const PrometheusProbe& probe) {
  bj::object o;
  o["ok"] = probe.ok;
  o["series"] = probe.series;
  o["message"] = probe.message ? bj::value(*probe.message) : bj::value(nullptr);
  if (probe.pending_host_key) {
    bj::object key;
    key["host"] = probe.pending_host_key->host;
    key["fingerprint"] = probe.pending_host_key->fingerprint;
    o["pendingHostKey"] = std::move(key);
  } else {
    o["pendingHostKey"] = nullptr;
  }
  return o;
}

rt::Task<PrometheusProbe> test_prometheus(std::shared_ptr<AppState> state, std::string id, PrometheusConfig config) {
  PrometheusProbe probe;
  const PrometheusRoute route = prometheus_route(config);
  std::optional<std::string> proxy;
  switch (route.kind) {
    case PrometheusRoute::Kind::OwnTunnel:
      // Not a single request leaves without the tunnel the user asked for.
      probe.message = orvu_transport::translate("conn.noTunnelSupport");
      co_return probe;
    case PrometheusRoute::Kind::Cluster: {
      // The connect's own road, so that test and poller agree.
      // Named arguments: GCC 12 frees temporaries inside co_await too early.
      std::shared_ptr<AppState> session_state = state;
      std::string session_id = id;
      auto session = co_await session_for_context(std::move(session_state), std::move(session_id));
      if (!session) {
        probe.message = to_text(session.error());
        co_return probe;
      }
      proxy = (*session)->proxy_address();
      break;
    }
    case PrometheusRoute::Kind::Direct:
      break;
  }

  std::optional<Secret> token;
  if (config.uses_token) {
    std::string token_id = id;
    auto read = co_await read_token(std::move(token_id));
    if (!read) {
      probe.message = "Schlüsselbund nicht verfügbar: " + read.error();
      co_return probe;
    }
    token = std::move(*read);
  }
  auto source = build_prometheus_client(rt::executor(), config, std::move(proxy), std::move(token));
  if (!source) {
    probe.message = orvu_transport::error_text(source.error());
    co_return probe;
  }
  auto run = co_await run_prometheus_query(*source);
  if (!run) {
    probe.message = orvu_transport::error_text(run.error());
    co_return probe;
  }
  probe.ok = true;
  probe.series = run->size();
  co_return probe;
}

}  // namespace k8s_core
