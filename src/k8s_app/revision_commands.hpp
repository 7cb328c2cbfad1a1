#pragma once
// The rollout commands of a Deployment: "deployment_revisions" (its history,
// read fresh from its ReplicaSets) and "preview_rollback" (the rollback to one
// revision as an ordinary stored preview). Both connect the context.
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_revision_commands(CommandTable& table);

}  // namespace k8s_app
