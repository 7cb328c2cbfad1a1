/*
 * Answers the api_resources command in three steps: get the context's session, ask it for the
 * kinds, write them as JSON. A failure in either of the first two ends the call with that step's
 * error text.
 */
#include "k8s_app/discovery_commands.hpp"

#include "k8s_core/api_discovery.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"

namespace k8s_app {

namespace {
constexpr std::string_view kModule = "k8s_app_lib::commands";
}  // namespace

boost::asio::awaitable<platform::Result<boost::json::value>> api_resources(std::shared_ptr<k8s_core::AppState> state,
                                                                           std::string context, bool refresh) {
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(context));
  // Errors in the language current when they are answered.
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto kinds = co_await k8s_core::discover_api_resources(*session, refresh);
  if (!kinds) co_return std::unexpected(verbatim(k8s_core::to_text(kinds.error())));
  co_return k8s_core::api_resources_to_json(*kinds);
}

void add_discovery_commands(CommandTable& table) {
  const std::string module(kModule);
  // The readers after the function pointer stand in the order of its parameters: state, context,
  // refresh. Change both together.
  table.add(async_command("api_resources", module, &api_resources, state<k8s_core::AppState>("state", "AppState"),
                          text("context"), boolean("refresh")));
}

}  // namespace k8s_app
