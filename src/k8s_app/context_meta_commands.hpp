#pragma once
// The commands that change the user's metadata of a context: pin, production
// mark, colour, display name, SSH tunnel, Prometheus connection, and the
// order of the pinned contexts. Each setter answers the context's fresh list
// entry with its current status; the interface asks for the whole list again
// afterwards, so nothing is emitted. A failure answers one text in the current
// language: an unknown id or a bad colour changes nothing, a failed save keeps
// the change in memory.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "platform/error.hpp"

namespace k8s_app {

platform::Result<boost::json::value> set_context_pinned(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                        bool pinned);
platform::Result<boost::json::value> set_context_production(std::shared_ptr<k8s_core::AppState> state,
                                                            std::string id, bool is_production);
// The colour is checked before the store is locked.
platform::Result<boost::json::value> set_context_color(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                       std::optional<std::string> color);
platform::Result<boost::json::value> set_context_display_name(std::shared_ptr<k8s_core::AppState> state,
                                                              std::string id, std::optional<std::string> name);
platform::Result<boost::json::value> set_context_tunnel(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                        std::optional<k8s_core::TunnelConfig> tunnel);
platform::Result<boost::json::value> set_context_prometheus(std::shared_ptr<k8s_core::AppState> state,
                                                            std::string id,
                                                            std::optional<k8s_core::PrometheusConfig> prometheus);
// Answers null.
platform::Result<void> reorder_contexts(std::shared_ptr<k8s_core::AppState> state, std::vector<std::string> ids);

// The seven rows above, all synchronous.
void add_context_meta_commands(CommandTable& table);

}  // namespace k8s_app
