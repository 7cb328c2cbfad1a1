#pragma once
// The live-table commands: "subscribe" (a lease, the rows and status of the
// moment, and a pump that carries every later change to the channel),
// "heartbeat", "unsubscribe" and "snapshot"; and the two questions answered
// from what the running watches hold: "search_objects" and "node_allocation".
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_subscription_commands(CommandTable& table);

}  // namespace k8s_app
