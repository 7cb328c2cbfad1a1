#include "k8s_core/session_connect.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "k8s_core/prometheus_route.hpp"
#include "k8s_core/session_tunnel.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "platform/kube/client_config.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

namespace {

CoreError connect_error(const std::string& context, std::string message) {
  return CoreError{CoreError::Connect{context, std::move(message)}};
}

void set_status(AppState& state, std::string_view id, ConnectionStatus status) {
  std::lock_guard lock(state.store_mutex);
  set_context_status(state.store, id, status);
}

// Marks the context "error" unless the connect got through, on a failure
// return and also when the connecting task is torn down half-way.
struct ErrorUnlessConnected {
  AppState& state;
  std::string id;
  bool connected = false;
  ~ErrorUnlessConnected() {
    if (!connected) set_status(state, id, ConnectionStatus::Error);
  }
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

constexpr std::string_view kToolMissingText =
    " wurde nicht gefunden. Die Kubeconfig holt die Zugangsdaten über dieses Kommando; es muss installiert und im "
    "PATH sein. Ist es im Terminal vorhanden, aber hier nicht, hilft ein Neustart der Anwendung -- sie liest den "
    "PATH der Login-Shell beim Start.";

// Hands the context's stored alert rules to the new session's runner. They
// are read once the session is registered, not taken from the entry the
// connect started with: a rule saved while the connect ran found no session
// to apply to, so only the store has it. A save from here on finds the session
// and offers its own, later list; this one carries the number of the last save.
void apply_stored_alert_rules(AppState& state, const ClusterSession& session,
                              const std::vector<AlertRule>& at_connect) {
  std::uint64_t sequence = 0;
  std::vector<AlertRule> rules;
  {
    std::lock_guard lock(state.store_mutex);
    sequence = state.alert_rule_saves;
    auto entry = resolve_context(state.store, session.context_id());
    // A context gone from the store since the connect began keeps the rules
    // it was connected with.
    rules = entry ? std::move(entry->meta.alerts) : at_connect;
  }
  spawn_alert_runner_restart(session.alerts(), sequence, std::move(rules));
}

// Steps after the status "connecting": read the file, configure and build
// the client, review, build and register the session. Whatever was built is
// dropped on failure; the caller records the status.
boost::asio::awaitable<SessionResult> connect_steps(std::shared_ptr<AppState> state, ContextEntry entry) {
  const KubeContext& context = entry.context;
  const std::string& name = context.context_name;

  // The file as it is now: edits since the last load count.
  auto kubeconfig = read_kubeconfig_file(context.source_file);
  if (!kubeconfig) co_return std::unexpected(connect_error(name, std::move(kubeconfig).error()));

  // The context, its cluster and its user, all from this one file; proxy by
  // the cluster's proxy-url, else HTTPS_PROXY, else https_proxy.
  auto config = platform::kube::client_config(*kubeconfig, name, platform::kube::process_env);
  if (!config) co_return std::unexpected(connect_error(name, platform::kube::error_text(config.error())));
  config->connect_timeout = kSessionConnectTimeout;
  config->write_timeout = kSessionWriteTimeout;

  // A context with a tunnel is reached only through it, never directly and
  // never through a proxy of the kubeconfig or the environment.
  std::optional<TunnelLease> cluster_tunnel;
  std::optional<orvu_transport::SshTarget> tunnel_target;
  std::optional<platform::http::ProxyCredential> proxy_credential;
  std::optional<std::string> proxy_address;
  if (entry.meta.tunnel) {
    if (!state->transport)
      co_return std::unexpected(connect_error(name, orvu_transport::translate("conn.needsTunnel")));
    // Named arguments: GCC 12 frees temporaries inside co_await too early.
    auto transport = state->transport;
    TunnelConfig tunnel_config = *entry.meta.tunnel;
    std::string tunnel_context = name;
    auto opened = co_await open_tunnel(std::move(transport), std::move(tunnel_config), std::move(tunnel_context));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    tunnel_target = tunnel_spec_from_config(*entry.meta.tunnel);
    config->proxy_url = opened->proxy_url;
    config->proxy_credential = opened->credential;
    proxy_address = std::move(opened->proxy_url);
    proxy_credential = std::move(opened->credential);
    cluster_tunnel.emplace(std::move(opened->lease));
  } else if (!config->proxy_url.empty()) {
    proxy_address = config->proxy_url;
  }
  std::string default_namespace = config->default_namespace;

  // Refuses a proxy whose scheme is not socks5.
  auto client = platform::kube::Client::create(platform::runtime::executor(), std::move(*config));
  if (!client) co_return std::unexpected(connect_error(name, platform::kube::error_text(client.error())));

  platform::kube::Client review_client = *client;
  std::string review_namespace = default_namespace;
  auto rules = co_await review_access_rules(std::move(review_client), std::move(review_namespace));
  if (!rules) {
    // The review was refused (401) or got no answer at all. Through a tunnel
    // the likelier cause is the bastion failing to forward to the API
    // server: its forwarding error (with the loopback hint for a kubeconfig
    // that names the server's own loopback) replaces the review's text. A
    // review that got an answer, even a refusal it absorbs, never comes here.
    if (cluster_tunnel && tunnel_target) {
      const std::string cluster_url = context.cluster_url.value_or("");
      if (auto forwarding = tunnel_forwarding_error(*state->transport, *tunnel_target, cluster_url))
        co_return std::unexpected(connect_error(name, std::move(*forwarding)));
    }
    co_return std::unexpected(review_failure_error(rules.error(), context));
  }

  auto hub = SubscriptionHub::create(context.id, *client, platform::runtime::executor(), state->hub_timing,
                                     std::make_shared<TimelineStore>());
  ClusterSession::Parts parts{
      .cluster_tunnel = std::move(cluster_tunnel),
      .prometheus_tunnel = std::nullopt,
      .context_id = context.id,
      .client = std::move(*client),
      .proxy_address = std::move(proxy_address),
      .connect_rules = std::move(*rules),
      .default_namespace = std::move(default_namespace),
      .hub = hub,
      .forwards = nullptr,
      .shells = nullptr,
      .logs = nullptr,
  };
  parts.production = entry.meta.is_production;
  parts.proxy_credential = std::move(proxy_credential);
  parts.forwards = std::make_shared<ForwardRegistry>(parts.client, context.id);
  parts.shells = std::make_shared<ShellRegistry>(parts.client, context.id);
  parts.logs = std::make_shared<LogRegistry>(parts.client, platform::runtime::executor(), context.id);
  // The context's Prometheus, when it has one; nothing on that side fails
  // the connect, and without a source the poller takes the metrics API.
  std::optional<PrometheusSource> prometheus;
  if (entry.meta.prometheus) {
    // Named arguments: GCC 12 frees temporaries inside co_await too early.
    auto prometheus_transport = state->transport;
    std::string prometheus_context = context.id;
    std::string prometheus_name = name;
    PrometheusConfig prometheus_config = *entry.meta.prometheus;
    std::optional<std::string> cluster_proxy = parts.proxy_address;
    std::optional<platform::http::ProxyCredential> cluster_credential = parts.proxy_credential;
    auto at_connect = co_await prometheus_for_connect(std::move(prometheus_transport), std::move(prometheus_context),
                                                      std::move(prometheus_name), std::move(prometheus_config),
                                                      std::move(cluster_proxy), std::move(cluster_credential));
    prometheus = std::move(at_connect.source);
    parts.prometheus_tunnel = std::move(at_connect.tunnel);
  }
  // The poller works with its own copy of the client and the store only, so
  // the session's teardown is never held up by it.
  parts.metrics = std::make_shared<MetricsStore>(state->metrics_timing);
  start_metrics_poller(platform::runtime::executor(), std::move(prometheus), parts.client, parts.metrics);
  // The alert broadcast has no receiver until a consumer subscribes.
  auto alert_channel = platform::runtime::broadcast::channel<AlertBatch>(kAlertEventCapacity);
  parts.alerts =
      AlertRunner::create(hub, parts.logs, parts.metrics, std::move(alert_channel.first), state->alert_timing);
  auto session = std::make_shared<ClusterSession>(std::move(parts));
  // The watchdog holds the hub beyond the session: its watches end by the
  // lease rules, and the watchdog ends once the session is gone and the hub
  // is empty.
  start_lease_watchdog(platform::runtime::executor(), std::move(hub), std::weak_ptr<const void>(session));
  start_alert_runner_loop(platform::runtime::executor(), session->alerts());
  state->sessions.insert(context.id, session);
  apply_stored_alert_rules(*state, *session, entry.meta.alerts);
  co_return session;
}

}  // namespace

boost::asio::awaitable<SessionResult> session_for_context(std::shared_ptr<AppState> state, std::string id) {
  if (auto registered = find_session(state->sessions, id)) co_return registered;

  auto connect_guard = co_await state->sessions.connect_lock().lock();
  // The connect that held the lock before may have registered this context.
  if (auto registered = find_session(state->sessions, id)) {
    connect_guard.unlock();
    co_return registered;
  }

  auto entry = [&] {
    std::lock_guard lock(state->store_mutex);
    return resolve_context(state->store, id);
  }();
  if (!entry) co_return std::unexpected(std::move(entry).error());
  std::string name = entry->context.context_name;

  set_status(*state, id, ConnectionStatus::Connecting);
  ErrorUnlessConnected status_on_failure{*state, id};
  auto session = co_await connect_steps(state, std::move(*entry));
  if (!session) co_return std::unexpected(std::move(session).error());

  set_status(*state, id, ConnectionStatus::Connected);
  status_on_failure.connected = true;
  LOG_INFO(kSessionLogTarget, "verbunden", {"context", name}, {"namespace", (*session)->default_namespace()},
           {"permissions_complete", !(*session)->connect_rules().incomplete});
  connect_guard.unlock();
  co_return std::move(*session);
}

CoreError request_failure(AppState& state, std::string_view id, std::string message) {
  std::string name(id);
  {
    std::lock_guard lock(state.store_mutex);
    if (auto entry = resolve_context(state.store, id)) name = entry->context.context_name;
  }
  return connect_error(name, std::move(message));
}

void disconnect_session(AppState& state, std::string_view id) {
  auto session = state.sessions.take(id);
  if (!session) return;
  // Outside the registry's lock, whoever else still holds the session (a
  // subscription pump holds it by design): a disconnect ends the forwards
  // and the shells, and gives the tunnel leases back.
  session->close_registries();
  session.reset();
  set_status(state, id, ConnectionStatus::Disconnected);
  LOG_INFO(kSessionLogTarget, "disconnected", {"id", std::string(id)});
}

std::string login_command(const std::optional<std::string>& exec_command) {
  if (!exec_command) return "dem Anmeldewerkzeug";
  const std::string& command = *exec_command;
  auto cut = command.find_last_of("/\\");
  std::string file = cut == std::string::npos ? command : command.substr(cut + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLogins{{
      {"aws", "aws sso login"},
      {"tsh", "tsh login"},
      {"gke-gcloud-auth-plugin", "gcloud auth login"},
      {"gcloud", "gcloud auth login"},
      {"kubelogin", "kubelogin get-token"},
      {"oidc-login", "kubectl oidc-login setup"},
  }};
  for (const auto& [tool, login] : kLogins)
    if (file == tool) return std::string(login);
  return file;
}

// "401" as a number of its own: the text often carries paths and process ids
// (a plugin under /tmp/run-19401/ is no sign of an expired login).
static bool contains_status_401(std::string_view text) {
  for (auto at = text.find("401"); at != std::string_view::npos; at = text.find("401", at + 1)) {
    const bool digit_before = at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9';
    const bool digit_after = at + 3 < text.size() && text[at + 3] >= '0' && text[at + 3] <= '9';
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

CoreError review_failure_error(const CoreError& review_error, const KubeContext& context) {
  // The review's own text, without the "Connection to context ... failed"
  // frame: the connect's error puts that frame around the whole text once.
  const auto* connect = std::get_if<CoreError::Connect>(&review_error.value);
  std::string t = connect ? connect->message : to_text(review_error);
  std::string l = ascii_lower(t);
  std::string hint;
  if (contains_any(l, {"no such file or directory", "command not found", "os error 2", "not found in path"})) {
    hint = "`" + context.exec_command.value_or("das Anmeldewerkzeug") + "`" + std::string(kToolMissingText);
  } else if (contains_any(l, {"expired", "unauthorized", "reauthentication", "sso session", "please log in"}) ||
             contains_status_401(l)) {
    hint = "Die Anmeldung ist abgelaufen. Melde dich mit `" + login_command(context.exec_command) +
           "` neu an und verbinde danach erneut.";
  } else {
    return connect_error(context.context_name, std::move(t));
  }
  return connect_error(context.context_name, hint + "\n\n" + t);
}

}  // namespace k8s_core
