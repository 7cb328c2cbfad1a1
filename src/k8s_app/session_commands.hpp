#pragma once
// The session commands: connect a context now (otherwise contexts connect on
// the first command that needs them) and drop its session.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// {defaultNamespace, permissionsComplete} of the context's session, connected
// first when needed; the connect's error text otherwise.
boost::asio::awaitable<platform::Result<boost::json::value>> connect_context(std::shared_ptr<k8s_core::AppState> state,
                                                                             std::string id);
// Always null, also for an id without session.
void disconnect_context(std::shared_ptr<k8s_core::AppState> state, std::string id);

// connect_context (async), disconnect_context (sync).
void add_session_commands(CommandTable& table);

}  // namespace k8s_app
