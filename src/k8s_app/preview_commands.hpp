#pragma once
// The preview commands: "preview_command" (a server-side dry run of a
// Command, answered as a diff with its risk and stored in the session),
// "execute_command" (carries out a stored preview once, after a second dry
// run) and "discard_command" (drops a stored preview; never fails).
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_preview_commands(CommandTable& table);

}  // namespace k8s_app
