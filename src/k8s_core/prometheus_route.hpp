#pragma once
// How a context's Prometheus server is reached, and the two users of that
// road: the connect, which hands the metrics poller a ready source (or none),
// and the user's test of an edited, unsaved configuration.
//
// The own tunnel of a configuration is carried by the SSH transport only.
// When there is no transport, or the tunnel does not come up, such a
// configuration gets no client at all: its bearer token must never travel a
// road other than the one the user chose, and a direct request to its url
// would be exactly that.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "k8s_core/prometheus.hpp"
#include "k8s_core/session.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"

namespace orvu_transport {
class TunnelManager;
}

namespace k8s_core {

struct PrometheusRoute {
  enum class Kind : std::uint8_t { OwnTunnel, Cluster, Direct };
  Kind kind = Kind::Direct;
  std::optional<TunnelConfig> tunnel;  // the own tunnel's settings
  bool operator==(const PrometheusRoute&) const = default;
};

// The own tunnel when the configuration has one (it wins over
// through_tunnel); else the cluster's route when through_tunnel is true;
// else direct.
PrometheusRoute prometheus_route(const PrometheusConfig& config);

// What the Prometheus step of a connect hands the session: the source for
// the metrics poller (or none) and the lease on the server's own tunnel when
// that tunnel came up (the session gives it back before the cluster's).
struct PrometheusAtConnect {
  std::optional<PrometheusSource> source;
  std::optional<TunnelLease> tunnel;
};

// The Prometheus step of a connect. Never fails; every problem is a warning
// under k8s_core::session: "Prometheus asks for its own tunnel, but tunnels
// are unavailable here" (no transport), "dedicated Prometheus tunnel did not
// come up -- falling back to metrics-server" {route, error} (the own tunnel
// failed; its lease is given back), "Prometheus token not readable" {error},
// "Prometheus not usable" {error}. `cluster_proxy` and `cluster_credential`
// are the session's proxy address and the credential its proxy asks for
// (the cluster's route). A url blank after trimming gives none without a
// word. The wait for the own tunnel is await_tunnel's: the transport's
// per-hop limits bound it.
platform::runtime::Task<PrometheusAtConnect> prometheus_for_connect(
    std::shared_ptr<orvu_transport::TunnelManager> transport, std::string context_id, std::string context_name,
    PrometheusConfig config, std::optional<std::string> cluster_proxy,
    std::optional<platform::http::ProxyCredential> cluster_credential);

// A bastion key waiting for the user's trust.
struct PendingHostKey {
  std::string host;
  std::string fingerprint;
  bool operator==(const PendingHostKey&) const = default;
};

// The answer of a test: every failure lies inside it.
struct PrometheusProbe {
  bool ok = false;
  std::uint64_t series = 0;  // objects with values; 0 unless ok
  std::optional<std::string> message;  // null when ok; else the rendered failure
  std::optional<PendingHostKey> pending_host_key;
  bool operator==(const PrometheusProbe&) const = default;
};

// {ok, series, message, pendingHostKey}, keys in this order.
boost::json::value prometheus_probe_to_json(const PrometheusProbe& probe);

// One run of the configuration's queries by its route, for context `id`.
// The cluster's route takes (and if need be connects) the session of `id`.
// The own tunnel is taken for this run alone and given back in every
// outcome; when it waits for an unknown bastion key, that key is the probe's
// pendingHostKey. Nothing is stored, and no session's poller is touched.
platform::runtime::Task<PrometheusProbe> test_prometheus(std::shared_ptr<AppState> state, std::string id,
                                                         PrometheusConfig config);

// Accepts the bastion key that the configuration's own tunnel waits for:
// the host whose key was written to known_hosts, or "" when the tunnel is
// already up. With `fingerprint` (the one the probe showed) only a waiting
// key with exactly that fingerprint is accepted; another fails with
// "conn.hostKeyChanged" and nothing is written. Fails with the text of
// "prom.noOwnTunnel" (no own tunnel in the configuration), of
// "conn.noTunnelSupport" (no transport), the tunnel's message (failed, or
// reconnecting for the third time) or "conn.tunnelGone". A connecting
// tunnel is waited for as await_tunnel waits. The lease taken here is given
// back in every outcome; nothing of the configuration is stored.
platform::runtime::Task<std::expected<std::string, std::string>> trust_prometheus_host_key(
    std::shared_ptr<AppState> state, PrometheusConfig config, std::optional<std::string> fingerprint);

}  // namespace k8s_core
