/*
 * Answers two commands about a Deployment's rollouts by handing the work to k8s_core and turning
 * the result into JSON. Both coroutines take the same path: get the session for the context, await
 * the core call with it, convert what comes back. The first step that fails ends the command with
 * its own text, passed through verbatim. add_revision_commands ties the coroutines to their
 * command names and argument keys.
 */
#include "k8s_app/revision_commands.hpp"

#include <boost/json/array.hpp>

#include "k8s_core/revisions.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

boost::asio::awaitable<platform::Result<bj::value>> deployment_revisions(std::shared_ptr<AppState> state,
                                                                        std::string context, std::string ns,
                                                                        std::string name) {
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(context));
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto revisions = co_await k8s_core::deployment_revisions(std::move(*session), std::move(ns), std::move(name));
  if (!revisions) co_return std::unexpected(verbatim(k8s_core::to_text(revisions.error())));
  // A successful read without revisions answers an empty array, not null.
  bj::array out;
  out.reserve(revisions->size());
  for (const auto& r : *revisions) out.push_back(k8s_core::to_json(r));
  co_return bj::value(std::move(out));
}

boost::asio::awaitable<platform::Result<bj::value>> preview_rollback(std::shared_ptr<AppState> state,
                                                                    std::string context, std::string ns,
                                                                    std::string name, std::uint64_t revision) {
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(context));
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto preview = co_await k8s_core::preview_rollback(std::move(*session), std::move(ns), std::move(name), revision);
  if (!preview) co_return std::unexpected(verbatim(k8s_core::to_text(preview.error())));
  co_return k8s_core::to_json(*preview);
}

}  // namespace

void add_revision_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  // The readers stand in the order of the function's parameters. Context, namespace and name are
  // all strings, so swapping two would still compile and would address another object.
  table.add(async_command("deployment_revisions", module, &deployment_revisions, app(), text("context"),
                          text("namespace"), text("name")));
  table.add(async_command("preview_rollback", module, &preview_rollback, app(), text("context"), text("namespace"),
                          text("name"), u64("revision")));
}

}  // namespace k8s_app
