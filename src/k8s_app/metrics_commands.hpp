#pragma once
// The usage commands: metrics_snapshot {context}, metrics_series {context,
// namespace, name} and cluster_metrics {context}. They run on the main thread,
// read the metrics store of a connected session (copying under its lock) and
// never connect a context: without a session they answer null or [].
#include <memory>
#include <optional>
#include <string>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"

namespace k8s_app {

// The newest sample of every pod ("pod/<namespace>/<name>") and node
// ("node/<name>") as one JSON object; null without a session or while the
// session's poller has no source.
JsonText metrics_snapshot(std::shared_ptr<k8s_core::AppState> state, std::string context);
// The samples of the pod, or of the node when `ns` is null, oldest first.
JsonText metrics_series(std::shared_ptr<k8s_core::AppState> state, std::string context, std::optional<std::string> ns,
                        std::string name);
// The node samples summed per sampling time, oldest first.
JsonText cluster_metrics(std::shared_ptr<k8s_core::AppState> state, std::string context);

void add_metrics_commands(CommandTable& table);

}  // namespace k8s_app
