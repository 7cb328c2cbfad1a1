#include "k8s_core/session.hpp"

#include <boost/json.hpp>

namespace k8s_core {

ClusterSession::ClusterSession(Parts parts)
    : cluster_tunnel_(std::move(parts.cluster_tunnel)),
      prometheus_tunnel_(std::move(parts.prometheus_tunnel)),
      context_id_(std::move(parts.context_id)),
      client_(std::move(parts.client)),
      proxy_address_(std::move(parts.proxy_address)),
      proxy_credential_(std::move(parts.proxy_credential)),
      connect_rules_(std::move(parts.connect_rules)),
      default_namespace_(std::move(parts.default_namespace)),
      hub_(std::move(parts.hub)),
      alerts_(std::move(parts.alerts)),
      forwards_(std::move(parts.forwards)),
      shells_(std::move(parts.shells)),
      logs_(std::move(parts.logs)),
      metrics_(std::move(parts.metrics)),
      previews_(client_, parts.production) {}

ClusterSession::~ClusterSession() {
  // A tunnel shared with another session stays up; one without further
  // leases is torn down by the transport. The Prometheus tunnel may ride on
  // the cluster's bastion, so it goes first.
  release_tunnel_leases();
  // Forwards must not outlive their session either: a local port that
  // still answers for a disconnected cluster would mislead every client.
  // A running exec must not outlive its session: an interactive shell nobody
  // can reach any more would stay open in the container.
  close_registries();
  // The remaining fields hold no tasks and no network waits of their own;
  // member destruction releases them. Shared components added to the record
  // are reset here explicitly, in field order, before that.
}

void ClusterSession::close_registries() const {
  // A disconnected context must not keep its rules' watches and log streams
  // or go on raising alerts while a pump still holds the session.
  if (alerts_) alerts_->shutdown();
  if (forwards_) forwards_->close();
  if (shells_) shells_->close();
  if (logs_) logs_->close();
  // A disconnected context must not go on polling: a pump may hold the
  // session long after the disconnect.
  if (metrics_) metrics_->stop();
  // A disconnected context must not keep its bastion session either.
  release_tunnel_leases();
}

void ClusterSession::release_tunnel_leases() const {
  std::lock_guard lock(leases_mutex_);
  if (prometheus_tunnel_) prometheus_tunnel_->release();
  if (cluster_tunnel_) cluster_tunnel_->release();
}

ConnectionInfo connection_info(const ClusterSession& session) {
  return ConnectionInfo{session.default_namespace(), !session.connect_rules().incomplete};
}

boost::json::value connection_info_to_json(const ConnectionInfo& info) {
  boost::json::object o;
  o["defaultNamespace"] = info.default_namespace;
  o["permissionsComplete"] = info.permissions_complete;
  return o;
}

}  // namespace k8s_core
