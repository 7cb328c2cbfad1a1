#pragma once
// How a context's Prometheus server is reached, and the two users of that
// road: the connect, which hands the metrics poller a ready source (or none),
// and the user's test of an edited, unsaved configuration.
//
// The own tunnel of a configuration is carried by the SSH transport only.
// Until the transport carries tunnels, such a configuration gets no client
// at all: its bearer token must never travel a road other than the one the
// user chose, and a direct request to its url would be exactly that.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "k8s_core/prometheus.hpp"
#include "platform/runtime.hpp"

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

// The Prometheus step of a connect: the source for the metrics poller, or
// none. Never fails; every problem is a warning under k8s_core::session:
// "Prometheus asks for its own tunnel, but tunnels are unavailable here",
// "Prometheus token not readable" {error}, "Prometheus not usable" {error}.
// `cluster_proxy` is the session's proxy address (the cluster's route).
// A url blank after trimming gives none without a word.
platform::runtime::Task<std::optional<PrometheusSource>> prometheus_for_connect(std::string context_id,
                                                                               PrometheusConfig config,
                                                                               std::optional<std::string> cluster_proxy);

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
// Nothing is stored, and no session's poller is touched.
platform::runtime::Task<PrometheusProbe> test_prometheus(std::shared_ptr<AppState> state, std::string id,
                                                         PrometheusConfig config);

}  // namespace k8s_core
