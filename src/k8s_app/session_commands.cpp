/*
 * Opens or drops the session of one context. connect_context waits for session_for_context and
 * answers with a summary of the session it gets, while disconnect_context hands the id to the core
 * and has no result to report. Both work on the shared AppState that the table's state reader
 * supplies.
 */
#include "k8s_app/session_commands.hpp"

#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"

namespace k8s_app {

namespace {
constexpr std::string_view kModule = "k8s_app_lib::commands";
}  // namespace

boost::asio::awaitable<platform::Result<boost::json::value>> connect_context(std::shared_ptr<k8s_core::AppState> state,
                                                                             std::string id) {
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(id));
  // The error in the language current when it is answered.
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  co_return k8s_core::connection_info_to_json(k8s_core::connection_info(**session));
}

void disconnect_context(std::shared_ptr<k8s_core::AppState> state, std::string id) {
  k8s_core::disconnect_session(*state, id);
}

void add_session_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<k8s_core::AppState>("state", "AppState"); };
  table.add(async_command("connect_context", module, &connect_context, app(), text("id")));
  // A plain function that awaits nothing, hence a sync row; connecting is a coroutine and needs
  // async_command.
  table.add(sync_command("disconnect_context", module, &disconnect_context, app(), text("id")));
}

}  // namespace k8s_app
