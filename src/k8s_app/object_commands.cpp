/*
 * Looks up one object and answers it in the form the command asks for. get_object and
 * get_related_pods find the session and search its store themselves, while get_object_detail and
 * get_manifest share one core lookup. In all four an object that is not found is answered as null
 * and not as an error, so the caller can tell it from a failed lookup. get_related_pods goes on
 * from the object to its selector and from there to a pod list.
 */
#include "k8s_app/object_commands.hpp"

#include "k8s_core/app_state.hpp"
#include "k8s_core/related_pods.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/stored_object.hpp"
#include "k8s_core/target.hpp"
#include "platform/json.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;
using k8s_core::Target;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::cluster";

// The failure in the language current when it is answered.
platform::Error failure(const k8s_core::CoreError& e) { return verbatim(k8s_core::to_text(e)); }

// Used by the two handlers that look up the session themselves; the other two pass on the error of
// the core lookup.
platform::Error unknown_context(const std::string& context) {
  return failure(k8s_core::CoreError{k8s_core::CoreError::UnknownContext{context}});
}

}  // namespace

platform::Result<bj::value> get_object(std::shared_ptr<AppState> state, Target target,
                                       std::optional<std::string> namespace_, std::string name) {
  // Only finds a session that already exists; a context without one is an error here, not a reason
  // to connect.
  auto session = k8s_core::find_session(state->sessions, target.context);
  if (!session) return std::unexpected(unknown_context(target.context));
  auto copy = k8s_core::find_stored_object(*session->hub(), target.gvk, target.scope, namespace_, name);
  if (!copy) return bj::value(nullptr);
  // Sorts in place, before the object is moved into the answer.
  platform::json::sort_keys(copy->object);
  // The object is a member of copy, so a plain return would copy the whole JSON tree; the move
  // hands it over.
  return std::move(copy->object);
}

platform::Result<bj::value> get_object_detail(std::shared_ptr<AppState> state, Target target,
                                              std::optional<std::string> namespace_, std::string name) {
  auto detail = k8s_core::stored_object_for_target(*state, target, namespace_, name);
  if (!detail) return std::unexpected(failure(detail.error()));
  // The result has two layers: the outer one holds a failure, the inner one is empty when there is
  // no such object. Both must be checked before the double dereference below.
  if (!*detail) return bj::value(nullptr);
  return k8s_core::to_json(std::move(**detail));
}

platform::Result<bj::value> get_manifest(std::shared_ptr<AppState> state, Target target,
                                         std::optional<std::string> namespace_, std::string name) {
  auto detail = k8s_core::stored_object_for_target(*state, target, namespace_, name);
  if (!detail) return std::unexpected(failure(detail.error()));
  if (!*detail) return bj::value(nullptr);
  // Same lookup as get_object_detail, but only the YAML text is moved out, and it is answered as a
  // JSON string.
  return bj::value(std::move((*detail)->yaml));
}

boost::asio::awaitable<platform::Result<bj::value>> get_related_pods(std::shared_ptr<AppState> state, Target target,
                                                                    std::optional<std::string> namespace_,
                                                                    std::string name) {
  auto session = k8s_core::find_session(state->sessions, target.context);
  if (!session) co_return std::unexpected(unknown_context(target.context));
  // Pods live in a namespace: a cluster-scoped object selects none.
  if (!namespace_) co_return bj::value(nullptr);
  auto copy = k8s_core::find_stored_object(*session->hub(), target.gvk, target.scope, namespace_, name);
  if (!copy) co_return bj::value(nullptr);
  // An object without a selector is answered as null, which differs from a selector that matches
  // no pods: that one still goes through the list request.
  auto selector = k8s_core::related_pod_selector(copy->object);
  if (!selector) co_return bj::value(nullptr);
  // Both dereferences rely on the early null answers above; without them an absent namespace or
  // selector would be read here.
  auto pods = co_await k8s_core::list_related_pods(session->client(), *namespace_, std::move(*selector));
  // The target was never moved from, so its context is still there to build the failure after the
  // await.
  if (!pods)
    co_return std::unexpected(
        failure(k8s_core::request_failure(*state, target.context, platform::kube::error_text(pods.error()))));
  co_return k8s_core::to_json(*pods);
}

void add_object_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  // Makes a new reader per registration, as each command is given its own.
  auto target = [] { return record<Target>("target", "Target", &k8s_core::target_from_json); };
  table.add(sync_command("get_object", module, &get_object, app(), target(), opt_text("namespace"), text("name")));
  table.add(sync_command("get_object_detail", module, &get_object_detail, app(), target(), opt_text("namespace"),
                         text("name")));
  table.add(sync_command("get_manifest", module, &get_manifest, app(), target(), opt_text("namespace"), text("name")));
  table.add(async_command("get_related_pods", module, &get_related_pods, app(), target(), opt_text("namespace"),
                          text("name")));
}

}  // namespace k8s_app
