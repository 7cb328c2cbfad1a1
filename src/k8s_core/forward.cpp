/*
 * Forwards local TCP connections to a port of a pod through the Kubernetes API. start_forward
 * settles on a pod, binds the listener, starts the detached listener task and, if the settings ask
 * for it, a watchdog, and then registers the forward. The listener starts one further task per
 * accepted connection. These tasks and the registry share a ForwardEntry: its status is guarded by
 * the entry's mutex, and its cancel signal ends the tasks. Where both locks are needed,
 * entries_mu_ is taken before the entry's mutex; the opposite order could deadlock.
 */
#include "k8s_core/forward.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/kube/streaming.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
namespace kube = platform::kube;
namespace bj = boost::json;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

bj::value to_json(const ForwardStatus& s) {
  bj::object o;
  o["id"] = s.id;
  o["namespace"] = s.ns;
  o["pod"] = s.pod;
  o["label"] = s.label ? bj::value(*s.label) : bj::value(nullptr);
  o["remotePort"] = s.remote_port;
  o["localPort"] = s.local_port;
  o["bindAddress"] = s.bind_address;
  o["connections"] = s.connections;
  o["error"] = s.error ? bj::value(*s.error) : bj::value(nullptr);
  return o;
}

bj::value to_json(const std::vector<ForwardStatus>& statuses) {
  bj::array a;
  for (const auto& s : statuses) a.push_back(to_json(s));
  return a;
}

// Copies the counter into the status. The load happens under the lock, so when two connections
// change the count at once, the later writer cannot store an older number over a newer one.
void set_forward_connections(ForwardEntry& entry) {
  std::lock_guard lock(entry.mu);
  entry.status.connections = entry.open_connections.load();
}

// Logs first, because the text is moved into the status afterwards. A new error replaces the
// previous one, so the status shows just the latest.
void report_forward_error(ForwardEntry& entry, std::string text) {
  LOG_WARN(kForwardLogTarget, "port forward", {"error", text});
  std::lock_guard lock(entry.mu);
  entry.status.error = std::move(text);
}

// --- ForwardRegistry ---------------------------------------------------------

ForwardRegistry::ForwardRegistry(kube::Client client, std::string context_id)
    : client_(std::move(client)), context_id_(std::move(context_id)) {}

// Dropping the registry cancels the forwards still registered; their detached tasks hold the entry
// through a shared_ptr and can finish after the registry is gone.
ForwardRegistry::~ForwardRegistry() { close(); }

void ForwardRegistry::apply_forward_settings(ForwardSettings settings) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(settings);
}

ForwardSettings ForwardRegistry::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

// Checks closed_ and inserts under one lock, so close cannot slip in between: either it finds the
// entry in the map and cancels it, or this call sees closed_ and cancels it here. On false the
// caller's tasks are already told to stop.
bool ForwardRegistry::register_forward(const std::shared_ptr<ForwardEntry>& entry) {
  bool registered = false;
  {
    std::lock_guard lock(entries_mu_);
    if (!closed_) {
      // The forward's tasks may already be running and writing the status, so even reading the id
      // needs the entry's lock.
      std::lock_guard status(entry->mu);
      entries_.insert_or_assign(entry->status.id, entry);
      registered = true;
    }
  }
  if (!registered) entry->cancel.cancel();
  return registered;
}

void ForwardRegistry::remove_forward(std::uint64_t id) {
  std::shared_ptr<ForwardEntry> entry;
  {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Taken out of the map under the lock and cancelled after it is released, so whatever the
    // cancel sets off does not run while entries_mu_ is held. An unknown id is ignored.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  entry->cancel.cancel();
}

std::vector<ForwardStatus> ForwardRegistry::forward_statuses() const {
  std::vector<ForwardStatus> out;
  {
    std::lock_guard lock(entries_mu_);
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
      std::lock_guard status(entry->mu);
      out.push_back(entry->status);
    }
  }
  // The map yields ascending ids and the sort is stable, so forwards with equal local ports stay
  // in id order. Ids 1 on port 9000 and 2 on port 8080 come out as 2, 1.
  std::ranges::stable_sort(out, {}, &ForwardStatus::local_port);
  return out;
}

void ForwardRegistry::close() {
  std::map<std::uint64_t, std::shared_ptr<ForwardEntry>> entries;
  {
    std::lock_guard lock(entries_mu_);
    // Never reset here, so later registrations are refused. A second close finds an empty map and
    // does nothing more.
    closed_ = true;
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) entry->cancel.cancel();
}

// --- The forward's tasks -----------------------------------------------------

namespace {

// The pod's stream for one local connection, copied until both ends are
// done; an error text when the stream cannot be had. Copy errors are the
// ordinary end of a connection and stay silent.
rt::Task<std::optional<std::string>> forward_connection_work(kube::Client client, std::string ns, std::string pod,
                                                             std::uint16_t port, tcp::socket& local) {
  // Parentheses matter: this is one element holding port, while braces would make a list of two
  // ports, 1 and port.
  std::vector<std::uint16_t> ports(1, port);
  auto forward = co_await kube::pod_port_forward(client, ns, pod, std::move(ports));
  if (!forward)
    co_return "Weiterleitung zu " + pod + ":" + std::to_string(port) +
        " nicht moeglich: " + orvu_transport::error_text(forward.error());
  auto stream = forward->take_stream(port);
  if (!stream) co_return "Port " + std::to_string(port) + " liefert keinen Datenstrom";
  (void)co_await kube::splice(local, *stream);
  co_return std::nullopt;
}

// Owns the local socket for the life of one connection. The count goes up before the pod's stream
// is requested, so a connection still being set up is already counted, and goes down after the
// socket is closed.
rt::Task<void> forward_connection_task(tcp::socket local, kube::Client client, std::string ns, std::string pod,
                                       std::uint16_t port, std::shared_ptr<ForwardEntry> entry) {
  entry->open_connections.fetch_add(1);
  set_forward_connections(*entry);
  {
    auto cancel = entry->cancel;
    // The operator waits for the losing side to finish its cancellation before it resumes, so the
    // work no longer uses local when the socket is closed below. Index 0 means cancelled, which
    // reports no error; index 1 means the work ended, with or without an error text.
    auto done = co_await (cancel.cancelled() || forward_connection_work(client, ns, pod, port, local));
    if (done.index() == 1) {
      if (auto& error = std::get<1>(done)) report_forward_error(*entry, std::move(*error));
    }
    boost::system::error_code ec;
    local.close(ec);
  }
  entry->open_connections.fetch_sub(1);
  set_forward_connections(*entry);
}

rt::Task<tcp::socket> accept_one(tcp::acceptor& listener, boost::system::error_code& ec) {
  co_return co_await listener.async_accept(asio::redirect_error(rt::use_task, ec));
}

// Accepts until the forward is cancelled or accepting fails for good. Connections run as tasks of
// their own with copies of the target, so a slow one does not hold up the next accept, and closing
// the listener does not end those already open.
rt::Task<void> forward_listener_task(tcp::acceptor listener, kube::Client client, std::string ns, std::string pod,
                                     std::uint16_t port, std::shared_ptr<ForwardEntry> entry) {
  auto cancel = entry->cancel;
  while (true) {
    boost::system::error_code ec;
    auto got = co_await (cancel.cancelled() || accept_one(listener, ec));
    if (got.index() == 0) break;
    if (ec) {
      // These two only mean that no connection was ready, so the loop tries again; another error
      // is put into the status and ends the listener.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      report_forward_error(*entry, "Annahme fehlgeschlagen: " + ec.message());
      break;
    }
    rt::spawn_detached(forward_connection_task(std::move(std::get<1>(got)), client, ns, pod, port, entry),
               "forward connection");
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

// Only a clear "not found" counts. A 403 or a lost connection says nothing about the pod, so the
// watchdog keeps the forward open and asks again later.
bool pod_gone(const platform::Error& e) {
  return kube::status_code(e) == 404 || e.param("reason") == "NotFound";
}

rt::Task<void> forward_pod_watchdog(kube::Client client, std::string ns, std::string pod,
                                    std::shared_ptr<ForwardEntry> entry) {
  auto cancel = entry->cancel;
  // The first check runs without waiting, so a pod that vanished during the start is noticed at
  // once and not after a full interval.
  bool first = true;
  while (true) {
    if (!first) {
      auto ticked = co_await (cancel.cancelled() || rt::sleep(kForwardPodCheckInterval));
      if (ticked.index() == 0) co_return;
    }
    first = false;
    if (cancel.is_cancelled()) co_return;
    // Named, not temporaries: the compiler mishandles temporaries inside a
    // co_await expression.
    kube::ResourceRef pods{.group = "", .version = "v1", .plural = "pods", .namespace_ = ns};
    auto get = client.get(std::move(pods), pod);
    auto checked = co_await (cancel.cancelled() || std::move(get));
    if (checked.index() == 0) co_return;
    const auto& got = std::get<1>(checked);
    if (got) continue;
    if (pod_gone(got.error())) {
      LOG_INFO(kForwardLogTarget, "pod gone -- forward closed", {"pod", pod});
      // The reason is stored before the cancel, so it is in the status by the time the forward's
      // tasks stop. The entry is not removed from the registry here, which keeps the reason
      // visible in forward_statuses.
      report_forward_error(*entry, pod + " existiert nicht mehr");
      entry->cancel.cancel();
      co_return;
    }
    LOG_DEBUG(kForwardLogTarget, "pod check failed", {"pod", pod},
              {"error", orvu_transport::error_text(got.error())});
  }
}

// The first ready address that names its pod, in subset order.
std::optional<std::string> ready_pod(const bj::value& endpoints) {
  // Only "addresses" is read; Kubernetes lists pods that are not ready under a separate key. A
  // subset without usable addresses is skipped, so with an empty first subset the pod comes from
  // the second.
  const auto* o = endpoints.if_object();
  const auto* subsets = o ? o->if_contains("subsets") : nullptr;
  if (!subsets || !subsets->is_array()) return std::nullopt;
  for (const auto& subset : subsets->get_array()) {
    const auto* so = subset.if_object();
    const auto* addresses = so ? so->if_contains("addresses") : nullptr;
    if (!addresses || !addresses->is_array()) continue;
    for (const auto& address : addresses->get_array()) {
      const auto* ao = address.if_object();
      const auto* ref = ao ? ao->if_contains("targetRef") : nullptr;
      const auto* ro = ref ? ref->if_object() : nullptr;
      const auto* name = ro ? ro->if_contains("name") : nullptr;
      if (name && name->is_string()) return std::string(name->get_string());
    }
  }
  return std::nullopt;
}

// Carries a finished text in the third member and leaves the first two empty, unlike
// platform::fail, which is given a message key.
platform::Error text_error(std::string text) { return platform::Error{{}, {}, std::move(text)}; }

// Resolves without holding an async thread (the resolver has its own), then
// binds the first address that takes the listener.
rt::Task<platform::Result<tcp::acceptor>> bind_listener(const std::string& address, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix = address + ":" + std::to_string(port) + " lokal nicht verfuegbar: ";
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(address, std::to_string(port), tcp::resolver::passive |
                                                                                     tcp::resolver::numeric_service,
                                                 asio::redirect_error(rt::use_task, ec));
  if (ec || results.empty()) co_return std::unexpected(text_error(prefix + "could not resolve to any address"));
  boost::system::error_code last;
  for (const auto& r : results) {
    // A fresh acceptor for each address: one that failed is destroyed at the end of the round,
    // which closes its socket. The steps below share e, so the first failure skips the rest and is
    // the error kept in last.
    tcp::acceptor acceptor(ex);
    boost::system::error_code e;
    acceptor.open(r.endpoint().protocol(), e);
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    // Limits an IPv6 listener to IPv6, so that binding "::" does not also claim the port for IPv4.
    if (!e && r.endpoint().address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), e);
    if (!e) acceptor.bind(r.endpoint(), e);
    if (!e) acceptor.listen(kForwardListenBacklog, e);
    if (!e) co_return std::move(acceptor);
    last = e;
  }
  // When no address works, the text names the failure of the last one tried; earlier ones are
  // dropped.
  co_return std::unexpected(text_error(prefix + last.message()));
}

}  // namespace

// Returns once the listener is bound and the forward registered. The port is taken before an id is
// drawn, so a start that fails on the address or port leaves neither an entry nor a running task.
rt::Task<platform::Result<ForwardStatus>> start_forward(std::shared_ptr<ForwardRegistry> registry,
                                                        ForwardTarget target) {
  std::string pod;
  std::string label;
  if (target.kind == "Service") {
    kube::ResourceRef ref{.group = "", .version = "v1", .plural = "endpoints", .namespace_ = target.ns};
    auto endpoints = co_await registry->client().get(std::move(ref), target.name);
    if (!endpoints)
      co_return platform::fail("fwd.endpointsUnreadable",
                               {{"service", target.name}, {"error", orvu_transport::error_text(endpoints.error())}});
    // Chosen once, at the start: the forward stays with this pod and does not move to another one
    // of the service when it disappears.
    auto chosen = ready_pod(*endpoints);
    if (!chosen) co_return platform::fail("fwd.noReadyPod", {{"service", target.name}});
    pod = std::move(*chosen);
    label = "svc/" + target.name;
  } else if (target.kind == "Pod") {
    pod = target.name;
    label = "pod/" + target.name;
  } else {
    co_return std::unexpected(text_error("Port-Weiterleitung gibt es nur für Pods und Services, nicht für " + target.kind));
  }

  // One copy for the whole start, so the address bound, the address reported and the watchdog
  // choice agree even if the settings change while the bind is awaited.
  const ForwardSettings settings = registry->settings();
  auto listener = co_await bind_listener(settings.bind_address, target.local_port);
  if (!listener) co_return std::unexpected(std::move(listener).error());
  boost::system::error_code ec;
  // Asked from the socket, not taken from the target: with local_port 0 the system picks a free
  // port, say 49213, and the status must show that one.
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(text_error(settings.bind_address + ":" + std::to_string(target.local_port) +
                                               " lokal nicht verfuegbar: " + ec.message()));

  auto entry = std::make_shared<ForwardEntry>();
  entry->status = ForwardStatus{
      .id = registry->take_id(),
      .ns = target.ns,
      .pod = pod,
      .label = std::move(label),
      .remote_port = target.remote_port,
      .local_port = local.port(),
      .bind_address = settings.bind_address,
      .connections = 0,
      .error = std::nullopt,
  };
  // Copied before the tasks start. From then on entry->status may change under its lock, and the
  // caller gets the state at the start, with 0 connections.
  ForwardStatus status = entry->status;
  rt::spawn_detached(forward_listener_task(std::move(*listener), registry->client(), target.ns, pod, target.remote_port, entry),
             "forward listener");
  if (settings.close_when_pod_gone)
    rt::spawn_detached(forward_pod_watchdog(registry->client(), target.ns, pod, entry), "forward watchdog");
  // The registry may have been closed during the awaits above. register_forward has then cancelled
  // the entry, which stops the listener and watchdog just started, and the caller gets an error.
  if (!registry->register_forward(entry))
    co_return platform::fail("error.unknownContext", {{"context", registry->context_id()}});
  co_return status;
}

}  // namespace k8s_core
