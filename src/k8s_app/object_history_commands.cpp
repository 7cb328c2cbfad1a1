/*
 * Answers two views of an object's past from different sources. get_object_events needs an
 * existing session and awaits a request through its client, whereas object_timeline obtains a
 * session first and then reads the timeline held by that session's hub without a further await.
 * Both turn core errors into text at the moment of answering.
 */
#include "k8s_app/object_history_commands.hpp"

#include "k8s_core/app_state.hpp"
#include "k8s_core/object_events.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/target.hpp"
#include "k8s_core/timeline_store.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;
using k8s_core::CoreError;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::cluster";

}  // namespace

boost::asio::awaitable<platform::Result<bj::value>> get_object_events(std::shared_ptr<AppState> state,
                                                                      std::string context,
                                                                      std::optional<std::string> namespace_,
                                                                      std::string name,
                                                                      std::optional<std::string> uid) {
  // A plain lookup, so an unconnected context ends in the error below before any request is made.
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session)
    co_return std::unexpected(verbatim(k8s_core::to_text(CoreError{CoreError::UnknownContext{context}})));
  // Namespace, name and uid are moved because nothing reads them afterwards; context is kept for
  // the two error paths.
  auto events = co_await k8s_core::list_object_events(session->client(), std::move(namespace_), std::move(name),
                                                      std::move(uid));
  if (!events) {
    // Builds the core error from the request's error text together with the state and context,
    // which this frame still holds after the await.
    auto failed = k8s_core::request_failure(*state, context, platform::kube::error_text(events.error()));
    co_return std::unexpected(verbatim(k8s_core::to_text(failed)));
  }
  co_return k8s_core::to_json(*events);
}

boost::asio::awaitable<platform::Result<bj::value>> object_timeline(std::shared_ptr<AppState> state,
                                                                    std::string context, k8s_core::Gvk gvk,
                                                                    std::string key) {
  // The context is passed without a move because the timeline key below needs it again.
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  // Only the kind of the gvk goes into the key, so calls that differ just in group or version read
  // the same timeline. The other two parts are the context and the caller's key.
  auto changes = (*session)->hub()->timeline()->timeline_for(k8s_core::timeline_key(context, gvk.kind, key));
  co_return k8s_core::to_json(changes);
}

void add_object_history_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  // Namespace and uid are optional for the events, while the timeline takes one ready-made key
  // instead.
  table.add(async_command("get_object_events", module, &get_object_events, app(), text("context"),
                          opt_text("namespace"), text("name"), opt_text("uid")));
  table.add(async_command("object_timeline", module, &object_timeline, app(), text("context"),
                          record<k8s_core::Gvk>("gvk", "Gvk", &k8s_core::gvk_from_json), text("key")));
}

}  // namespace k8s_app
