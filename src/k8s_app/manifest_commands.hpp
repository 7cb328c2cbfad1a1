#pragma once
// The commands of the YAML editor: "describe_manifest" (which object a
// hand-written manifest targets) and "schema_fields" (the field names the
// cluster's OpenAPI schema knows at a path, for completion). Both connect the
// context on first use; describe_manifest only when the manifest names no
// namespace.
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_manifest_commands(CommandTable& table);

}  // namespace k8s_app
