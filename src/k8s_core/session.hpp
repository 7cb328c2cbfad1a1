#pragma once
// One connected cluster: the Kubernetes API client of a context together
// with everything that lives as long as the connection does. Shared by
// reference: the session registry holds one, every command working with the
// context holds another while it works; the teardown runs when the last
// reference goes. The record is built once by the connect and never changed;
// only the insides of its components change, each behind its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_core/alert_runner.hpp"
#include "k8s_core/api_resource.hpp"
#include "k8s_core/forward.hpp"
#include "k8s_core/logs.hpp"
#include "k8s_core/metrics.hpp"
#include "k8s_core/permissions.hpp"
#include "k8s_core/preview.hpp"
#include "k8s_core/schema.hpp"
#include "k8s_core/shell.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/awaitable_mutex.hpp"
#include "platform/http/client.hpp"
#include "platform/kube/client.hpp"

namespace orvu_transport {
class TunnelManager;  // the SSH transport
}

namespace k8s_core {

inline constexpr std::string_view kSessionLogTarget = "k8s_core::session";

// A lease on a shared SSH tunnel. The tunnel stays up while any lease on it
// is held; this one is given back exactly once: by release() or when the
// lease is destroyed.
class TunnelLease {
 public:
  using GiveBack = std::function<void(orvu_transport::TunnelManager*, std::uint64_t)>;

  TunnelLease(std::shared_ptr<orvu_transport::TunnelManager> transport, std::uint64_t number, GiveBack give_back)
      : transport_(std::move(transport)), number_(number), give_back_(std::move(give_back)) {}
  TunnelLease(TunnelLease&& o) noexcept
      : transport_(std::move(o.transport_)), number_(o.number_), give_back_(std::exchange(o.give_back_, nullptr)) {}
  TunnelLease& operator=(TunnelLease&& o) noexcept {
    if (this != &o) {
      release();
      transport_ = std::move(o.transport_);
      number_ = o.number_;
      give_back_ = std::exchange(o.give_back_, nullptr);
    }
    return *this;
  }
  TunnelLease(const TunnelLease&) = delete;
  TunnelLease& operator=(const TunnelLease&) = delete;
  ~TunnelLease() { release(); }

  // Gives the lease back now; later calls do nothing.
  void release() noexcept {
    if (auto give_back = std::exchange(give_back_, nullptr)) give_back(transport_.get(), number_);
  }
  const std::shared_ptr<orvu_transport::TunnelManager>& transport() const noexcept { return transport_; }
  std::uint64_t number() const noexcept { return number_; }
  bool held() const noexcept { return static_cast<bool>(give_back_); }

 private:
  std::shared_ptr<orvu_transport::TunnelManager> transport_;
  std::uint64_t number_ = 0;
  GiveBack give_back_;
};

// A value read and written across co_await: one holder at a time, waiters
// suspend instead of blocking a thread. Touch `value` only while holding
// `mutex`.
template <class T>
struct AwaitableGuarded {
  platform::runtime::AwaitableMutex mutex;
  T value{};
};

// Namespace text, exactly as callers pass it ("" is a key of its own), to
// the rules reviewed for it during this session.
using AccessRulesCache = AwaitableGuarded<std::unordered_map<std::string, AccessRules>>;
// The kinds the cluster serves; none until the first discovery succeeds.
using DiscoveryCache = AwaitableGuarded<std::optional<std::vector<ApiResourceInfo>>>;

class ClusterSession {
 public:
  // Everything the connect built, in the record's field order.
  struct Parts {
    std::optional<TunnelLease> cluster_tunnel;
    std::optional<TunnelLease> prometheus_tunnel;
    std::string context_id;
    platform::kube::Client client;
    std::optional<std::string> proxy_address;
    AccessRules connect_rules;
    std::string default_namespace;
    // The subscription hub, made at connect; its watchdog is started by
    // the connect and outlives the session until the hub is empty.
    std::shared_ptr<SubscriptionHub> hub;
    // The context's alert rules at work on the hub (never null for a
    // connected session); its loop runs as a task of its own.
    std::shared_ptr<AlertRunner> alerts;
    // The session's port-forwards (never null for a connected session).
    std::shared_ptr<ForwardRegistry> forwards;
    // The session's shells (never null for a connected session).
    std::shared_ptr<ShellRegistry> shells;
    // The session's pod log streams (never null for a connected session).
    std::shared_ptr<LogRegistry> logs;
    // The session's usage samples, filled by its metrics poller (never null
    // for a connected session).
    std::shared_ptr<MetricsStore> metrics;
    // The context's production mark as it stood at the connect; it stays
    // so while the session lives.
    bool production = false;
    // The credential the proxy at proxy_address asks for (a tunnel's local
    // SOCKS5 proxy); kept beside the address, never inside it, so that the
    // address may be logged and shown.
    std::optional<platform::http::ProxyCredential> proxy_credential;
  };

  explicit ClusterSession(Parts parts);
  // The teardown: the Prometheus tunnel lease goes back first, then the
  // cluster tunnel lease, then the registries are closed (close_registries),
  // then the fields in the record's order. Releasing a shared component only
  // drops this session's reference; nothing here waits on the network or
  // joins a task, and no registry or store lock is taken (the teardown may
  // run inside the registry lock).
  ~ClusterSession();
  ClusterSession(const ClusterSession&) = delete;
  ClusterSession& operator=(const ClusterSession&) = delete;

  const std::optional<TunnelLease>& cluster_tunnel() const noexcept { return cluster_tunnel_; }
  const std::optional<TunnelLease>& prometheus_tunnel() const noexcept { return prometheus_tunnel_; }
  const std::string& context_id() const noexcept { return context_id_; }
  // Every component works with its own copy (copies share connections and
  // credentials).
  const platform::kube::Client& client() const noexcept { return client_; }
  // The proxy through which the cluster is reached; none for a direct
  // connection. Never carries a credential.
  const std::optional<std::string>& proxy_address() const noexcept { return proxy_address_; }
  // The credential of that proxy when it asks for one (the tunnel's proxy).
  const std::optional<platform::http::ProxyCredential>& proxy_credential() const noexcept { return proxy_credential_; }
  // The review of the default namespace made while connecting.
  const AccessRules& connect_rules() const noexcept { return connect_rules_; }
  AccessRulesCache& access_rules_cache() const noexcept { return access_rules_cache_; }
  // The namespace of the context's kubeconfig entry, "default" when it names none.
  const std::string& default_namespace() const noexcept { return default_namespace_; }
  DiscoveryCache& discovery_cache() const noexcept { return discovery_cache_; }
  // The session's subscription hub (never null for a connected session).
  const std::shared_ptr<SubscriptionHub>& hub() const noexcept { return hub_; }
  // The session's alert runner; shared with its loop and its apply tasks.
  const std::shared_ptr<AlertRunner>& alerts() const noexcept { return alerts_; }
  // The session's port-forwards; shared so a start in flight keeps it.
  const std::shared_ptr<ForwardRegistry>& forwards() const noexcept { return forwards_; }
  // The session's shells.
  ShellRegistry& shells() const noexcept { return *shells_; }
  // The session's pod log streams.
  LogRegistry& logs() const noexcept { return *logs_; }
  // The session's usage samples; shared with its metrics poller.
  const std::shared_ptr<MetricsStore>& metrics() const noexcept { return metrics_; }
  // The OpenAPI documents fetched during this session (empty at connect).
  OpenApiCache& openapi_cache() const noexcept { return openapi_cache_; }
  // The stored previews of this session (empty at connect, ids from 1),
  // with the production mark of the connect.
  PreviewStore& previews() const noexcept { return previews_; }

  // Ends what the session runs on the user's behalf, whoever still holds
  // the session: every forward is taken out and cancelled (its port closes,
  // its connections end), every shell and log stream not yet at its end
  // becomes "ended", its exec or log request is closed, and later opens fail;
  // the metrics poller is told to stop (it ends at its next wait). The alert
  // runner ends: its loop stops, its leases go back to the hub and its
  // log-alert streams close.
  // Then the tunnel leases go back (release_tunnel_leases), so that a
  // disconnected context does not keep its bastion session.
  // Called by the disconnect (a pump may
  // hold the session long after it) and by the teardown. Idempotent; takes
  // only the registries' own locks and the SSH transport's.
  void close_registries() const;

  // Gives the tunnel leases back to the SSH transport, the Prometheus lease
  // first (its tunnel may ride on the cluster's bastion), then the cluster
  // lease; a tunnel shared with another holder stays up. Idempotent and safe
  // from any thread.
  void release_tunnel_leases() const;

 private:
  // Given back by the disconnect or the teardown, whichever comes first;
  // released under leases_mutex_.
  mutable std::mutex leases_mutex_;
  mutable std::optional<TunnelLease> cluster_tunnel_;
  mutable std::optional<TunnelLease> prometheus_tunnel_;
  std::string context_id_;
  platform::kube::Client client_;
  std::optional<std::string> proxy_address_;
  std::optional<platform::http::ProxyCredential> proxy_credential_;
  AccessRules connect_rules_;
  mutable AccessRulesCache access_rules_cache_;
  std::string default_namespace_;
  mutable DiscoveryCache discovery_cache_;
  std::shared_ptr<SubscriptionHub> hub_;
  std::shared_ptr<AlertRunner> alerts_;
  std::shared_ptr<ForwardRegistry> forwards_;
  std::shared_ptr<ShellRegistry> shells_;
  std::shared_ptr<LogRegistry> logs_;
  std::shared_ptr<MetricsStore> metrics_;
  mutable OpenApiCache openapi_cache_;
  mutable PreviewStore previews_;
};

// The answer of connect_context.
struct ConnectionInfo {
  std::string default_namespace;
  bool permissions_complete = false;
  bool operator==(const ConnectionInfo&) const = default;
};

ConnectionInfo connection_info(const ClusterSession& session);
// {"defaultNamespace": ..., "permissionsComplete": ...}, in this order.
boost::json::value connection_info_to_json(const ConnectionInfo& info);

}  // namespace k8s_core
