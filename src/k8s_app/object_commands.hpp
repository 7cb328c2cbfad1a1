#pragma once
// The commands about one object of a view: "get_object" (the stored object
// as it is), "get_object_detail" (cleaned, as YAML and JSON, with its
// ownership hints), "get_manifest" (the cleaned YAML alone) and
// "get_related_pods" (the pods its selector picks, worst first). All read
// the watch store the view's subscription keeps alive and never connect a
// context; only related pods go to the API server, with one LIST.
#include "k8s_app/command_table.hpp"

namespace k8s_app {

void add_object_commands(CommandTable& table);

}  // namespace k8s_app
