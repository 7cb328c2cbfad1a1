#pragma once
// The commands of a context's SSH tunnel: its state, and trusting the host key it waits for.
// Both are synchronous: they read the store and the tunnel manager's memory; trusting appends
// one line to the known-hosts file.
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"

namespace k8s_app {

// Null without tunnel settings, without SSH transport, or when no tunnel to the context's
// bastion runs; else the tunnel's status. An unknown id fails with the context lookup's text.
platform::Result<boost::json::value> tunnel_status(std::shared_ptr<k8s_core::AppState> state, std::string id);

// Writes the host key the context's tunnel waits for to the known-hosts file and lets the tunnel
// connect again. With `fingerprint`, only when the waiting key is the one shown to the user.
platform::Result<boost::json::value> trust_host_key(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                    std::optional<std::string> fingerprint);

// Adds tunnel_status and trust_host_key.
void add_tunnel_commands(CommandTable& table);

}  // namespace k8s_app
