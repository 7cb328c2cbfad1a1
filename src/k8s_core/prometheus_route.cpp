#include "k8s_core/prometheus_route.hpp"

#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "k8s_core/core_error.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/session_tunnel.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using Secret = platform::creds::Secret;
using platform::http::ProxyCredential;
using orvu_transport::TunnelStatus;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The store's answer for the token of `id`, read off the runtime's workers.
rt::Task<std::expected<std::optional<Secret>, std::string>> read_token(std::string id) {
  // A named call: GCC 12 frees temporaries inside co_await too early.
  auto load = [id = std::move(id)] { return load_prometheus_token(id); };
  co_return co_await platform::run_blocking(std::move(load));
}

// The text a failed wait for a tunnel shows: its own message, without the
// connect's frame around it.
std::string wait_failure_text(const CoreError& error) {
  if (const auto* connect = std::get_if<CoreError::Connect>(&error.value)) return connect->message;
  return to_text(error);
}

// The own tunnel of a test, taken for that test alone.
struct TestTunnel {
  std::optional<TunnelLease> lease;  // given back when the test ends
  std::string proxy_url;
  ProxyCredential credential;
};

// Takes the tunnel, waits as a connect does, and checks the address. A failure
// carries the text and the bastion key the tunnel waits for, if any; the lease
// is still held while that key is read, so a tunnel nobody else holds cannot
// have gone in between.
struct TestTunnelFailure {
  std::string message;
  std::optional<PendingHostKey> pending;
};
rt::Task<std::expected<TestTunnel, TestTunnelFailure>> open_test_tunnel(
    std::shared_ptr<orvu_transport::TunnelManager> transport, TunnelConfig config, std::string context) {
  const orvu_transport::SshTarget target = tunnel_spec_from_config(config);
  orvu_transport::TunnelLease acquired = transport->acquire_tunnel(target);
  TestTunnel out;
  out.lease.emplace(tunnel_lease(transport, acquired.id));
  // Named arguments: GCC 12 frees temporaries inside co_await too early.
  auto watch = std::move(acquired.status);
  auto url = co_await await_tunnel(std::move(watch), std::move(context));
  if (!url) {
    TestTunnelFailure failure{wait_failure_text(url.error()), std::nullopt};
    if (auto status = transport->tunnel_status_of(target))
      if (const auto* waiting = status->get<TunnelStatus::AwaitingHostKey>())
        failure.pending = PendingHostKey{waiting->host, waiting->fingerprint};
    co_return std::unexpected(std::move(failure));
  }
  if (auto parsed = platform::http::parse_url(*url); !parsed)
    co_return std::unexpected(TestTunnelFailure{
        orvu_transport::translate("conn.proxyAddress", {{"error", orvu_transport::error_text(parsed.error())}}),
        std::nullopt});
  out.proxy_url = std::move(*url);
  out.credential = ProxyCredential{std::move(acquired.credential.username), std::move(acquired.credential.password)};
  co_return std::move(out);
}

}  // namespace

PrometheusRoute prometheus_route(const PrometheusConfig& config) {
  if (config.tunnel) return {PrometheusRoute::Kind::OwnTunnel, config.tunnel};
  return {config.through_tunnel ? PrometheusRoute::Kind::Cluster : PrometheusRoute::Kind::Direct, std::nullopt};
}

rt::Task<PrometheusAtConnect> prometheus_for_connect(std::shared_ptr<orvu_transport::TunnelManager> transport,
                                                    std::string context_id, std::string context_name,
                                                    PrometheusConfig config, std::optional<std::string> cluster_proxy,
                                                    std::optional<ProxyCredential> cluster_credential) {
  PrometheusAtConnect out;
  const PrometheusRoute route = prometheus_route(config);
  std::optional<std::string> proxy;
  std::optional<ProxyCredential> credential;
  switch (route.kind) {
    case PrometheusRoute::Kind::OwnTunnel: {
      // No road of the user's choosing: no client, so the token stays home
      // and the poller takes the metrics API.
      if (!transport) {
        LOG_WARN(kSessionLogTarget, "Prometheus asks for its own tunnel, but tunnels are unavailable here");
        co_return out;
      }
      // Named arguments: GCC 12 frees temporaries inside co_await too early.
      auto own_transport = transport;
      TunnelConfig tunnel_config = *route.tunnel;
      std::string tunnel_context = context_name;
      auto opened = co_await open_tunnel(std::move(own_transport), std::move(tunnel_config), std::move(tunnel_context));
      if (!opened) {
        // open_tunnel has given the lease back already.
        LOG_WARN(kSessionLogTarget, "dedicated Prometheus tunnel did not come up -- falling back to metrics-server",
                 {"route", tunnel_route_description(*route.tunnel)}, {"error", to_text(opened.error())});
        co_return out;
      }
      proxy = std::move(opened->proxy_url);
      credential = std::move(opened->credential);
      out.tunnel.emplace(std::move(opened->lease));
      break;
    }
    case PrometheusRoute::Kind::Cluster:
      proxy = std::move(cluster_proxy);
      credential = std::move(cluster_credential);
      break;
    case PrometheusRoute::Kind::Direct:
      break;
  }
  if (blank(config.url)) co_return out;

  std::optional<Secret> token;
  if (config.uses_token) {
    std::string token_id = context_id;
    auto read = co_await read_token(std::move(token_id));
    if (!read)
      LOG_WARN(kSessionLogTarget, "Prometheus token not readable", {"error", read.error()});
    else
      token = std::move(*read);
  }
  auto source =
      build_prometheus_client(rt::executor(), config, std::move(proxy), std::move(token), std::move(credential));
  if (!source) {
    LOG_WARN(kSessionLogTarget, "Prometheus not usable", {"error", orvu_transport::error_text(source.error())});
    co_return out;
  }
  out.source.emplace(std::move(*source));
  co_return out;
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
  std::optional<ProxyCredential> credential;
  // The own tunnel of this test, given back whichever way the test ends.
  std::optional<TunnelLease> own_lease;
  switch (route.kind) {
    case PrometheusRoute::Kind::OwnTunnel: {
      // Not a single request leaves without the tunnel the user asked for.
      if (!state->transport) {
        probe.message = orvu_transport::translate("conn.noTunnelSupport");
        co_return probe;
      }
      // Named arguments: GCC 12 frees temporaries inside co_await too early.
      auto transport = state->transport;
      TunnelConfig tunnel_config = *route.tunnel;
      std::string tunnel_context = id;
      auto opened = co_await open_test_tunnel(std::move(transport), std::move(tunnel_config), std::move(tunnel_context));
      if (!opened) {
        probe.message = std::move(opened.error().message);
        probe.pending_host_key = std::move(opened.error().pending);
        co_return probe;
      }
      own_lease = std::move(opened->lease);
      proxy = std::move(opened->proxy_url);
      credential = std::move(opened->credential);
      break;
    }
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
      credential = (*session)->proxy_credential();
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
  auto source =
      build_prometheus_client(rt::executor(), config, std::move(proxy), std::move(token), std::move(credential));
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

rt::Task<std::expected<std::string, std::string>> trust_prometheus_host_key(std::shared_ptr<AppState> state,
                                                                            PrometheusConfig config,
                                                                            std::optional<std::string> fingerprint) {
  const PrometheusRoute route = prometheus_route(config);
  if (route.kind != PrometheusRoute::Kind::OwnTunnel)
    co_return std::unexpected(orvu_transport::translate("prom.noOwnTunnel"));
  if (!state->transport) co_return std::unexpected(orvu_transport::translate("conn.noTunnelSupport"));
  auto transport = state->transport;
  const orvu_transport::SshTarget target = tunnel_spec_from_config(*route.tunnel);
  orvu_transport::TunnelLease acquired = transport->acquire_tunnel(target);
  // Given back whichever way this ends.
  TunnelLease lease = tunnel_lease(transport, acquired.id);
  auto status = std::move(acquired.status);
  TunnelStatus current = status.borrow_and_update();
  while (true) {
    if (current.is<TunnelStatus::Up>()) co_return std::string();
    if (const auto* waiting = current.get<TunnelStatus::AwaitingHostKey>()) {
      // Only the key the user compared: a different one waiting now fails
      // with conn.hostKeyChanged and nothing is written.
      std::optional<std::string_view> shown;
      if (fingerprint) shown = *fingerprint;
      auto confirmed = transport->confirm_host_key(target, shown);
      if (!confirmed) co_return std::unexpected(orvu_transport::to_text(confirmed.error()));
      co_return waiting->host;
    }
    // Connecting waits, and so does reconnecting up to the bound of a
    // connect's wait; beyond it, and when failed, the tunnel's message.
    TunnelWaitStep step = tunnel_wait_step(current);
    if (auto* failed = std::get_if<TunnelWaitStep::Fail>(&step.value)) co_return std::unexpected(std::move(failed->text));
    auto next = co_await status.changed();
    if (!next) co_return std::unexpected(orvu_transport::translate("conn.tunnelGone"));
    current = std::move(*next);
  }
}

}  // namespace k8s_core
