#pragma once
// The commands of the tunnel form that read the user's SSH client
// configuration. Both are synchronous: the file and its includes are small
// reads, done again on every call, and never fail the command.
#include <string>

#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"

namespace k8s_app {

// Every plain host alias of the configuration, sorted, without duplicates;
// an empty array without a configuration.
boost::json::value ssh_config_aliases();
// The configuration's entry of `host` (exactly as given), null when it says
// nothing about it. A jump host without a user takes $USER, else "".
boost::json::value ssh_config_resolve(std::string host);

// Adds ssh_config_aliases and ssh_config_resolve.
void add_ssh_config_commands(CommandTable& table);

}  // namespace k8s_app
