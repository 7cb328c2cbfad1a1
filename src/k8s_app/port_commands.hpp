#pragma once
// object_ports: the ports a Pod or Service offers the forward dialog, read
// from the copy a running watch holds (the dialog opens from a live list, so
// the object is there without asking the API server).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/gvk.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// The port suggestions of an object's JSON, as [{"port", "name"}]: the
// elements of spec.ports with a "port", then every container's ports with a
// "containerPort", where the number is an integer 0-65,535 (others are
// skipped); sorted by port (stable), each port kept once with the name of its
// first occurrence ("name" is null unless that element's name is text).
boost::json::array port_suggestions(const boost::json::value& object);

boost::asio::awaitable<platform::Result<boost::json::value>> object_ports(std::shared_ptr<k8s_core::AppState> state,
                                                                         std::string context, k8s_core::Gvk gvk,
                                                                         std::optional<std::string> namespace_,
                                                                         std::string name);

void add_port_commands(CommandTable& table);

}  // namespace k8s_app
