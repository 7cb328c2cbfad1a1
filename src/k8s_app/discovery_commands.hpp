#pragma once
// The kinds a cluster serves, for the sidebar's non-built-in groups and the
// YAML editor's completion.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// The listable kinds of the context's cluster as a JSON array of
// {group, version, kind, plural, namespaced}, connecting the context first
// when needed; served from the session's cache unless `refresh`. A failed
// connect or discovery answers its error text.
boost::asio::awaitable<platform::Result<boost::json::value>> api_resources(std::shared_ptr<k8s_core::AppState> state,
                                                                           std::string context, bool refresh);

// api_resources (async).
void add_discovery_commands(CommandTable& table);

}  // namespace k8s_app
