#pragma once
// The log commands: start_logs admits a pod log stream (joining a running
// one of the same followed log) and streams it to the page's Channel
// ({"kind": "lines"}, {"kind": "status"} and {"kind": "resync"} messages),
// set_logs_active shows or hides a stream (showing answers its ring),
// stop_logs ends a viewer, pod_containers lists a Pod's containers.
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/logs.hpp"
#include "k8s_core/session.hpp"
#include "platform/channels.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

inline constexpr std::string_view kLogCommandsLog = "k8s_app_lib::logs";

// Who views a log: the page connection and the channel's callback id. Two
// viewers of one joined stream share its id, so the pump table tells them
// apart by this.
struct LogViewer {
  const void* page = nullptr;
  std::uint64_t callback = 0;
  auto operator<=>(const LogViewer&) const = default;
};

namespace args {
// The channel argument read as the viewer's identity, never as a sender.
// Optional: absent or null gives none.
struct LogViewerArg {
  using value_type = std::optional<LogViewer>;
  std::string key;
  std::expected<value_type, std::string> read(const ReadContext& c) const {
    auto v = lookup(c, key);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v == nullptr || (*v)->is_null()) return value_type{};
    auto id = to_channel_id(**v);
    if (!id) return std::unexpected(invalid_args(key, c.command, id.error()));
    return LogViewer{c.page != nullptr ? c.page->get() : nullptr, *id};
  }
  ParamInfo info() const { return {key, "Channel", false}; }
};
}  // namespace args

// The running log pumps: one entry per viewer, keyed by (context, id,
// viewer); each remembers the cluster session its stream belongs to, so a
// stop never reaches a same-numbered stream of a newer session.
class LogPumps {
 public:
  struct Stopped {
    std::weak_ptr<const k8s_core::ClusterSession> session;
  };
  LogPumps() = default;
  LogPumps(const LogPumps&) = delete;
  LogPumps& operator=(const LogPumps&) = delete;

  // A pump already under the same key is stopped (the same channel again).
  void insert(std::string_view context, std::uint64_t id, LogViewer viewer,
              std::weak_ptr<const k8s_core::ClusterSession> session, platform::runtime::AbortHandle task);
  // Removes and stops exactly that viewer's pump, or without a viewer the
  // one of (context, id) registered last; none when there is none.
  std::optional<Stopped> stop(std::string_view context, std::uint64_t id, std::optional<LogViewer> viewer);
  std::size_t size() const;

 private:
  struct Key {
    std::string context;
    std::uint64_t id = 0;
    LogViewer viewer;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::weak_ptr<const k8s_core::ClusterSession> session;
    platform::runtime::AbortHandle task;
    std::uint64_t order = 0;
  };
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::uint64_t next_order_ = 0;
};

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
                                                                        platform::shell::Channel channel,
                                                                        std::optional<LogViewer> viewer);
// The pump goes first; then "error.unknownContext" {context} when the
// context is not connected; then the viewer's hold on the stream.
// With `channel` exactly that viewer's pump stops, without it the latest
// of (context, session).
platform::Result<void> stop_logs(std::shared_ptr<k8s_core::AppState> state, std::shared_ptr<LogPumps> pumps,
                                 std::string context, std::uint64_t session, std::optional<LogViewer> channel);
// The ring (true) or null (false, unknown id); "error.unknownContext".
platform::Result<JsonText> set_logs_active(std::shared_ptr<k8s_core::AppState> state,
                                                    std::string context, std::uint64_t session, bool active);

// The names of a Pod's containers, then of its init containers (ephemeral
// ones are not listed); [] for a Pod without spec. The Pod is the copy a
// running watch of the session holds, else (no copy, or one that lists no
// container) read from the API server; "fwd.containersUnavailable" {pod,
// error} when that fails.
boost::asio::awaitable<platform::Result<boost::json::value>> pod_containers(
    std::shared_ptr<k8s_core::AppState> state, std::string context, std::string ns, std::string pod);
boost::json::value container_names(const boost::json::value& pod);

void add_log_commands(CommandTable& table);

}  // namespace k8s_app
