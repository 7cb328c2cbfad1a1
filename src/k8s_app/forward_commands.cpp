/*
 * Reads a forward target from JSON and runs the start, list and stop commands on the forward
 * registry reached through a context's cluster session. Start and stop obtain the session with
 * session_for_context, while list only looks for one that already exists. Stop and list both
 * answer the registry's statuses; start answers just the forward it opened.
 */
#include "k8s_app/forward_commands.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <utility>

#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;
using k8s_core::ForwardTarget;

namespace {

// Each way a target can be unreadable shares this key, so the cause has to name the field.
platform::Error target_error(std::string cause) { return platform::Error::make("args.invalid", {}, std::move(cause)); }

}  // namespace

platform::Result<ForwardTarget> forward_target_from_json(const bj::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::unexpected(target_error("invalid type: expected the forward target as a map"));
  ForwardTarget t;
  // Paired by index with the member pointers below: index 1 reads "namespace" into t.ns.
  // Reordering one array alone would put values into the wrong members.
  constexpr std::array<std::string_view, 4> kTexts{"context", "namespace", "kind", "name"};
  std::array<std::string*, 4> texts{&t.context, &t.ns, &t.kind, &t.name};
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const auto* f = o->if_contains(kTexts[i]);
    // Null here means the key is absent. A key that holds a JSON null is present and goes on to
    // args::to_text.
    if (!f) return std::unexpected(target_error("missing field `" + std::string(kTexts[i]) + "`"));
    auto text = args::to_text(*f);
    if (!text) return std::unexpected(target_error(std::move(text).error() + " (`" + std::string(kTexts[i]) + "`)"));
    *texts[i] = std::move(*text);
  }
  const auto* remote = o->if_contains("remotePort");
  if (!remote) return std::unexpected(target_error("missing field `remotePort`"));
  auto port = args::to_u16(*remote);
  if (!port) return std::unexpected(target_error(std::move(port).error() + " (`remotePort`)"));
  t.remote_port = *port;
  // Without the key, local_port keeps the default of ForwardTarget. A key that is present but
  // unreadable fails the whole target.
  if (const auto* local = o->if_contains("localPort")) {
    auto lp = args::to_u16(*local);
    if (!lp) return std::unexpected(target_error(std::move(lp).error() + " (`localPort`)"));
    t.local_port = *lp;
  }
  return t;
}

boost::asio::awaitable<platform::Result<bj::value>> start_port_forward(std::shared_ptr<AppState> state,
                                                                       std::shared_ptr<SettingsState> settings,
                                                                       ForwardTarget target) {
  auto session = co_await k8s_core::session_for_context(state, target.context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  // Every start works with the settings as they are now.
  (*session)->forwards()->apply_forward_settings(current_forward_settings(*settings));
  // The forward's tasks hold the registry's client, not the session.
  auto registry = (*session)->forwards();
  // Resets the session pointer inside the result, so this coroutine does not hold the session
  // while start_forward runs. The registry has to be copied out first, since it is reached through
  // that pointer.
  session->reset();
  auto started = co_await k8s_core::start_forward(std::move(registry), std::move(target));
  // Passed on as it is, unlike the connect error above, so a message key in it is still there for
  // the dispatcher to render.
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return k8s_core::to_json(*started);
}

bj::value list_port_forwards(std::shared_ptr<AppState> state, std::string context) {
  auto session = k8s_core::find_session(state->sessions, context);
  // A context without a session answers an empty array, not an error.
  if (!session) return bj::array{};
  return k8s_core::to_json(session->forwards()->forward_statuses());
}

boost::asio::awaitable<platform::Result<bj::value>> stop_port_forward(std::shared_ptr<AppState> state,
                                                                      std::string context, std::uint64_t id) {
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  (*session)->forwards()->remove_forward(id);
  // Read after the removal, so the page gets the remaining forwards without a second call.
  co_return k8s_core::to_json((*session)->forwards()->forward_statuses());
}

void add_forward_commands(CommandTable& table) {
  const std::string module(kForwardCommandsLog);
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(async_command("start_port_forward", module, &start_port_forward, app(),
                          state<SettingsState>("settings", "SettingsState"),
                          strict_record<ForwardTarget>("target", "ForwardTarget", &forward_target_from_json)));
  table.add(sync_command("list_port_forwards", module, &list_port_forwards, app(), text("context")));
  table.add(async_command("stop_port_forward", module, &stop_port_forward, app(), text("context"), u64("id")));
}

}  // namespace k8s_app
