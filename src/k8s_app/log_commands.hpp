#pragma once
// The log commands: start_logs admits a pod log stream (joining a running
// one of the same followed log) and streams it to the page's Channel
// ({"kind": "lines"}, {"kind": "status"} and {"kind": "resync"} messages),
// set_logs_active shows or hides a stream (showing answers its ring),
// stop_logs ends a viewer, pod_containers lists a Pod's containers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/logs.hpp"
#include "k8s_core/session.hpp"
#include "platform/channels.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

inline constexpr std::string_view kLogCommandsLog = "k8s_app_lib::logs";

// The "request" of start_logs: an object ({"namespace", "pod", "container",
// "follow", "tailLines", "previous", "timestamps"}; unknown keys ignored) or
// an array of those seven values in that order. "namespace" and "pod" are
// required; "container" and "tailLines" may be null; "follow" is true and
// "previous" and "timestamps" false when absent.
platform::Result<k8s_core::LogRequest> log_request_from_json(const boost::json::value& v);

// Forwards a stream's batches and status to the Channel, picking at random
// between the two when both have something. A viewer more than 32 batches
// behind gets the whole ring as a resync (WARN "log receiver lagged"). Ends
// when a send fails, when aborted, or when the stream is released: then the
// newest status not sent yet goes out first.
platform::runtime::Task<void> log_pump(platform::shell::Channel channel,
                                       platform::runtime::broadcast::Receiver<k8s_core::LogBatch> batches,
                                       platform::runtime::watch::Receiver<k8s_core::LogStatus> status,
                                       std::shared_ptr<const k8s_core::ClusterSession> session, std::uint64_t id);

// {"session": id, "status": ...}; the connect's error text.
boost::asio::awaitable<platform::Result<boost::json::value>> start_logs(std::shared_ptr<k8s_core::AppState> state,
                                                                        std::shared_ptr<LogPumps> pumps,
                                                                        std::string context,
                                                                        k8s_core::LogRequest request,
                                                                        platform::shell::Channel channel);
// The pump goes first; then "error.unknownContext" {context} when the
// context is not connected; then the viewer's hold on the stream.
platform::Result<void> stop_logs(std::shared_ptr<k8s_core::AppState> state, std::shared_ptr<LogPumps> pumps,
                                 std::string context, std::uint64_t session);
// The ring (true) or null (false, unknown id); "error.unknownContext".
platform::Result<boost::json::value> set_logs_active(std::shared_ptr<k8s_core::AppState> state,
                                                     std::string context, std::uint64_t session, bool active);

// The names of a Pod's containers, then of its init containers (ephemeral
// ones are not listed); [] for a Pod without spec. The Pod is read from the
// API server; "fwd.containersUnavailable" {pod, error} when that fails.
boost::asio::awaitable<platform::Result<boost::json::value>> pod_containers(
    std::shared_ptr<k8s_core::AppState> state, std::string context, std::string ns, std::string pod);
boost::json::value container_names(const boost::json::value& pod);

void add_log_commands(CommandTable& table);

}  // namespace k8s_app
