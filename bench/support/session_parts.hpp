#pragma once
// A cluster session without a cluster for the benchmarks of what runs on a
// registered session: no tunnel, no proxy, every permission, and only the
// parts a benchmark gives it on top.
#include <memory>
#include <string>

#include "k8s_core/app_state.hpp"
#include "k8s_core/session.hpp"

namespace orvu_bench {

inline k8s_core::ClusterSession::Parts session_parts(const std::string& id, const platform::kube::Client& client,
                                                     const std::string& default_namespace) {
  return k8s_core::ClusterSession::Parts{.cluster_tunnel = std::nullopt,
                                         .prometheus_tunnel = std::nullopt,
                                         .context_id = id,
                                         .client = client,
                                         .proxy_address = std::nullopt,
                                         .connect_rules = k8s_core::AccessRules{},
                                         .default_namespace = default_namespace};
}

// An application state with an empty context store and the session of
// `parts` registered under its context id.
inline std::shared_ptr<k8s_core::AppState> state_with_session(k8s_core::ClusterSession::Parts parts) {
  auto state = std::make_shared<k8s_core::AppState>(k8s_core::ContextStore{});
  const std::string id = parts.context_id;
  state->sessions.insert(id, std::make_shared<k8s_core::ClusterSession>(std::move(parts)));
  return state;
}

}  // namespace orvu_bench
