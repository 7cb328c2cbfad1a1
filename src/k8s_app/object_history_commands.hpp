#pragma once
// What happened to one object: "get_object_events" (its Kubernetes Events,
// listed afresh from the API server on every call; never connects) and
// "object_timeline" (the changes of its summary that the session's watches
// observed; connects the context on first use).
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_object_history_commands(CommandTable& table);

}  // namespace k8s_app
