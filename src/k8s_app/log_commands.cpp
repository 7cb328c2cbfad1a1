/*
 * Serves the log commands: it decodes requests, runs one pump task per admitted viewer and lists a
 * Pod's containers. start_logs obtains the cluster session, admits the request to that session's
 * logs, spawns log_pump on what the admission returns and files the abort handle in LogPumps,
 * where stop_logs later finds it. The table is shared by the commands and guarded by its own
 * mutex. A running pump holds its session strongly, while the table holds it only weakly and so
 * never prolongs its life.
 */
#include "k8s_app/log_commands.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <limits>
#include <utility>

#include "k8s_app/request_values.hpp"
#include "k8s_app/stream_pump.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/stored_object.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace rt = platform::runtime;
namespace bj = boost::json;
using k8s_core::AppState;
using k8s_core::LogBatch;
using k8s_core::LogRequest;
using k8s_core::LogStatus;

namespace {

// The positions are a contract: request_from_values takes index 4 as tailLines and 3, 5 and 6 as
// the flags, so moving a key here means changing those indices too.
constexpr std::array<std::string_view, 7> kRequestKeys{"namespace", "pod",      "container", "follow",
                                                       "tailLines", "previous", "timestamps"};

// Accepts signed values and unsigned ones up to the int64 maximum: 9223372036854775807 passes,
// 9223372036854775808 is refused. A number held as a double is refused too, even a whole one such
// as 5.0.
std::expected<std::int64_t, std::string> to_i64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::unexpected("invalid type: expected i64");
}

// A null pointer in `v` stands for an absent key, which leaves the field at LogRequest's own
// default. The first value that cannot be read ends the decoding with its error.
platform::Result<LogRequest> request_from_values(const std::array<const bj::value*, 7>& v) {
  LogRequest r;
  if (auto t = read_pod_target(v, kRequestKeys, r, &args::to_text); !t) return std::unexpected(t.error());
  if (v[4] && !v[4]->is_null()) {
    auto n = request_field<std::int64_t>(*v[4], kRequestKeys[4], &to_i64);
    if (!n) return std::unexpected(n.error());
    r.tail_lines = *n;
  }
  // Unlike tailLines, a flag that is present as JSON null is not skipped here but handed to
  // to_bool.
  for (std::size_t i : {3u, 5u, 6u}) {
    if (!v[i]) continue;
    auto b = request_field<bool>(*v[i], kRequestKeys[i], &args::to_bool);
    if (!b) return std::unexpected(b.error());
    (i == 3 ? r.follow : i == 5 ? r.previous : r.timestamps) = *b;
  }
  return r;
}

}  // namespace

platform::Result<LogRequest> log_request_from_json(const bj::value& v) {
  auto values = request_values(v, kRequestKeys, "log request");
  if (!values) return std::unexpected(values.error());
  return request_from_values(*values);
}

// The session is taken by value and moved into the resync callback, so the pump can still reach
// the session's logs after start_logs has returned.
rt::Task<void> log_pump(platform::shell::Channel channel, rt::broadcast::Receiver<LogBatch> batches,
                        rt::watch::Receiver<LogStatus> status, std::shared_ptr<const k8s_core::ClusterSession> session,
                        std::uint64_t id) {
  // The batch's text is written once and shared by every viewer of it.
  auto lines = [](const LogBatch& batch) -> PumpMessage { return batch->message_text(); };
  // Behind by more than the broadcast holds: the whole ring replaces what
  // the viewer has (none when the stream is no longer registered).
  auto resync = [session = std::move(session), id](std::uint64_t missed) -> std::optional<PumpMessage> {
    LOG_WARN(kLogCommandsLog, "log receiver lagged", {"id", id}, {"missed", missed});
    auto stream = session->logs().find(id);
    // The ring already is JSON text, so the message is joined as a string instead of being parsed
    // and written again; without a stream it reads {"kind":"resync","lines":[]}.
    auto text = std::make_shared<std::string>(R"({"kind":"resync","lines":)");
    text->append(stream ? stream->ring_json() : "[]");
    text->push_back('}');
    return PumpMessage(std::shared_ptr<const std::string>(std::move(text)));
  };
  co_await stream_pump(std::move(channel), std::move(batches), std::move(status), lines, std::move(resync));
}

void LogPumps::insert(std::string_view context, std::uint64_t id, LogViewer viewer,
                      std::weak_ptr<const k8s_core::ClusterSession> session, rt::AbortHandle task) {
  std::optional<rt::AbortHandle> old;
  {
    std::lock_guard lock(mu_);
    // The counter is raised under the lock and a replacement gets a new number as well, so
    // restarting a viewer makes it the latest one for a stop without a viewer.
    Entry e{std::move(session), std::move(task), ++next_order_};
    // `e` is passed as an lvalue, so it is still whole when the key exists and can be moved over
    // the old entry below.
    auto [it, fresh] = entries_.try_emplace(Key{std::string(context), id, viewer}, e);
    if (!fresh) {
      old.emplace(std::move(it->second.task));
      it->second = std::move(e);
    }
  }
  // Aborted only after mu_ is released, so nothing the abort sets off runs under the table's lock.
  if (old) old->abort();
}

std::optional<LogPumps::Stopped> LogPumps::stop(std::string_view context, std::uint64_t id,
                                                std::optional<LogViewer> viewer) {
  std::optional<Entry> taken;
  {
    std::lock_guard lock(mu_);
    auto pick = entries_.end();
    if (viewer) {
      pick = entries_.find(Key{std::string(context), id, *viewer});
    } else {
      // Keys sort by context, then id, then viewer, so all viewers of one stream stand side by
      // side and the walk can stop at the first other context or id. Map order says nothing about
      // age, hence the comparison: of entries with orders 4 and 7, the one with 7 is picked.
      for (auto it = entries_.lower_bound(Key{std::string(context), id, LogViewer{}});
           it != entries_.end() && it->first.context == context && it->first.id == id; ++it)
        if (pick == entries_.end() || it->second.order > pick->second.order) pick = it;
    }
    if (pick == entries_.end()) return std::nullopt;
    taken.emplace(std::move(pick->second));
    entries_.erase(pick);
  }
  // The entry has left the table by now, so a second stop for the same viewer finds nothing and
  // returns none.
  taken->task.abort();
  return Stopped{std::move(taken->session)};
}

std::size_t LogPumps::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

boost::asio::awaitable<platform::Result<bj::value>> start_logs(std::shared_ptr<AppState> state,
                                                               std::shared_ptr<LogPumps> pumps, std::string context,
                                                               LogRequest request, platform::shell::Channel channel,
                                                               std::optional<LogViewer> viewer) {
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto admission = (*session)->logs().admit(request);
  const std::uint64_t id = admission.id;
  // Weak, because this copy goes into the table; the pump gets the strong one.
  std::weak_ptr<const k8s_core::ClusterSession> owner = *session;
  auto pump = rt::spawn(log_pump(std::move(channel), std::move(admission.batches), std::move(admission.status_changes),
                                 *session, id),
                        "log pump");
  // An id of 0 is not registered: its pump runs all the same and the status is still answered, but
  // the table has no handle to stop it by. A call without a viewer is filed under the default
  // LogViewer, so a later one for the same context and id replaces it.
  if (id != 0) pumps->insert(context, id, viewer.value_or(LogViewer{}), std::move(owner), pump.abort_handle());
  co_return bj::object{{"session", id}, {"status", k8s_core::to_json(admission.status)}};
}

platform::Result<void> stop_logs(std::shared_ptr<AppState> state, std::shared_ptr<LogPumps> pumps,
                                 std::string context, std::uint64_t session, std::optional<LogViewer> channel) {
  // Done before the context is looked up, so the pump ends even when the answer is
  // error.unknownContext.
  auto stopped = pumps->stop(context, session, channel);
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return platform::fail("error.unknownContext", {{"context", context}});
  // A viewer of an earlier session: its stream went with that session, and
  // the id may now be a stream of someone else.
  if (stopped && stopped->session.lock() != cluster) return {};
  // Reached as well when the table had no matching pump; the id alone then names what is closed.
  cluster->logs().close_session(session);
  return {};
}

platform::Result<JsonText> set_logs_active(std::shared_ptr<AppState> state, std::string context,
                                           std::uint64_t session, bool active) {
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return platform::fail("error.unknownContext", {{"context", context}});
  auto stream = cluster->logs().find(session);
  // An unknown id is answered like a hidden stream and not as an error, so a page may still ask
  // about a stream that has ended.
  if (!stream) return JsonText{"null"};
  stream->set_active(active);
  if (!active) return JsonText{"null"};
  // Written straight to text: a full ring is 10,000 lines.
  return JsonText{stream->ring_json()};
}

boost::asio::awaitable<platform::Result<bj::value>> pod_containers(std::shared_ptr<AppState> state,
                                                                   std::string context, std::string ns,
                                                                   std::string pod) {
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  // A running watch's copy first: a tab opened from a pod list asks nothing
  // of the API server. A copy without containers is asked for afresh.
  const k8s_core::Gvk pod_gvk{"", "v1", "Pod"};
  // The store is searched by kind ("Pod"), while the request further down names the plural
  // resource ("pods"); both use the empty group of the core API.
  if (auto stored = k8s_core::find_stored_object(*(*session)->hub(), pod_gvk, std::optional<std::string>(ns), pod)) {
    bj::value names = container_names(stored->object);
    // container_names returns an array on every path, so as_array holds even for a malformed
    // object. An empty one falls through to the API server, whose answer is final even if it is
    // empty too.
    if (!names.as_array().empty()) co_return names;
  }
  const platform::kube::Client client = (*session)->client();
  platform::kube::ResourceRef ref{"", "v1", "pods", ns};
  auto got = co_await client.get(std::move(ref), pod);
  if (!got) {
    std::string error = orvu_transport::error_text(got.error());
    co_return std::unexpected(platform::Error::make("fwd.containersUnavailable", {{"pod", pod}, {"error", error}}));
  }
  bj::value names = container_names(*got);
  co_return names;
}

// Skips whatever lacks the expected shape instead of failing: containers [{"name":"app"},{}] with
// initContainers [{"name":"setup"}] gives ["app","setup"]. Regular containers come first whatever
// their order in the Pod's JSON.
bj::value container_names(const bj::value& pod) {
  bj::array names;
  const auto* o = pod.if_object();
  const auto* spec = o ? o->if_contains("spec") : nullptr;
  if (!spec || !spec->is_object()) return names;
  for (const char* list : {"containers", "initContainers"}) {
    const auto* l = spec->as_object().if_contains(list);
    if (!l || !l->is_array()) continue;
    for (const auto& c : l->as_array()) {
      const auto* name = c.is_object() ? c.as_object().if_contains("name") : nullptr;
      if (name && name->is_string()) names.emplace_back(name->as_string());
    }
  }
  return names;
}

void add_log_commands(CommandTable& table) {
  const std::string module(kLogCommandsLog);
  auto app = [] { return state<AppState>("state", "AppState"); };
  auto pumps = [] { return state<LogPumps>("pumps", "LogPumps"); };
  // The argument readers stand in the order of the handler's parameters. The key "channel" is read
  // twice, once as the sender for the pump and once as the viewer's identity; stop_logs reads the
  // same key only as the identity, which is how it finds the entry made here.
  table.add(async_command("start_logs", module, &start_logs, app(), pumps(), text("context"),
                          strict_record<LogRequest>("request", "LogRequest", &log_request_from_json), channel("channel"),
                          args::LogViewerArg{"channel"}));
  table.add(sync_command("stop_logs", module, &stop_logs, app(), pumps(), text("context"), u64("session"),
                         args::LogViewerArg{"channel"}));
  table.add(sync_command("set_logs_active", module, &set_logs_active, app(), text("context"), u64("session"),
                         boolean("active")));
  table.add(async_command("pod_containers", module, &pod_containers, app(), text("context"), text("namespace"),
                          text("pod")));
}

}  // namespace k8s_app
