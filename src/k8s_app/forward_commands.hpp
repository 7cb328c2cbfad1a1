#pragma once
// The port-forward commands: start_port_forward opens a forward in the
// cluster session of its target's context, list_port_forwards answers the
// forwards of a connected context (never connecting), stop_port_forward ends
// one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/forward.hpp"
#include "platform/error.hpp"

namespace k8s_app {

inline constexpr std::string_view kForwardCommandsLog = "k8s_app_lib::forward";

// {"context", "namespace", "kind", "name", "remotePort", "localPort"};
// "localPort" may be absent; unknown keys are ignored; a port is 0-65,535.
platform::Result<k8s_core::ForwardTarget> forward_target_from_json(const boost::json::value& v);

boost::asio::awaitable<platform::Result<boost::json::value>> start_port_forward(
    std::shared_ptr<k8s_core::AppState> state, std::shared_ptr<SettingsState> settings,
    k8s_core::ForwardTarget target);
boost::json::value list_port_forwards(std::shared_ptr<k8s_core::AppState> state, std::string context);
boost::asio::awaitable<platform::Result<boost::json::value>> stop_port_forward(
    std::shared_ptr<k8s_core::AppState> state, std::string context, std::uint64_t id);

void add_forward_commands(CommandTable& table);

}  // namespace k8s_app
