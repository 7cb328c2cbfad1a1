#pragma once
// A Command: the one description of a change to a cluster object that the
// whole program uses (row actions, dialogs, the YAML editor, rollbacks, the
// assistant's proposals). Nothing writes to a cluster except the execution
// of a previewed Command.
//
// On the wire one JSON object tagged by "kind": "apply" {gvk, namespace,
// name, manifest}, "delete" {gvk, namespace, name}, "scale" {..., replicas},
// "rolloutRestart" {..., timestamp}, "rolloutUndo" {..., revision, template,
// annotations}, "cordon" {name, cordon}. Commands are values: operations copy
// what they keep and never change one.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "k8s_core/gvk.hpp"
#include "k8s_core/subscription_key.hpp"
#include "platform/error.hpp"
#include "platform/kube/client.hpp"

namespace k8s_core {

// The target of the five namespaced-form variants.
struct CommandTarget {
  Gvk gvk;
  std::optional<std::string> namespace_;  // none: a cluster-wide object
  std::string name;
  bool operator==(const CommandTarget&) const = default;
};

struct ApplyCommand {
  CommandTarget target;
  std::string manifest;  // YAML of exactly one object, the desired state
  bool operator==(const ApplyCommand&) const = default;
};
struct DeleteCommand {
  CommandTarget target;
  bool operator==(const DeleteCommand&) const = default;
};
struct ScaleCommand {
  CommandTarget target;
  std::int32_t replicas = 0;  // negative values pass; the API server refuses them
  bool operator==(const ScaleCommand&) const = default;
};
struct RolloutRestartCommand {
  CommandTarget target;
  std::string timestamp;  // written into the pod template as given
  bool operator==(const RolloutRestartCommand&) const = default;
};
struct RolloutUndoCommand {
  CommandTarget target;
  std::uint64_t revision = 0;       // only for the description
  boost::json::value template_;     // the complete spec.template to restore
  boost::json::value annotations;   // the complete metadata.annotations afterwards
  bool operator==(const RolloutUndoCommand&) const = default;
};
struct CordonCommand {
  std::string name;  // the node
  bool cordon = true;
  bool operator==(const CordonCommand&) const = default;
};

using Command =
    std::variant<ApplyCommand, DeleteCommand, ScaleCommand, RolloutRestartCommand, RolloutUndoCommand, CordonCommand>;

// The decoder of the command layer: a missing or unknown tag fails naming
// the six tags, a missing field (other than namespace) names the field, a
// number out of its range says so; unknown keys are ignored. The cause is
// the error's detail.
platform::Result<Command> command_from_json(const boost::json::value& v);

const std::string& command_object_name(const Command& c);
// None for a cordon command.
std::optional<std::string> command_namespace(const Command& c);
// The gvk field; core v1 Node for a cordon command.
Gvk command_gvk(const Command& c);
// The one-line description shown as the title of a preview: "scale
// Deployment shop/web auf 3", "delete Namespace dev", "uncordon Node
// worker-a", "rollout undo Deployment shop/web --to-revision=2", ...
std::string kubectl_equivalent(const Command& c);
// "delete" is the only destructive kind.
bool is_destructive(const Command& c);

// An API handle: the resource of a discovered kind, bound to a namespace or
// cluster-wide, with its own copy of the session's client.
struct ApiHandle {
  platform::kube::Client client;
  platform::kube::ResourceRef resource;
};
// Namespaced exactly when a namespace is given, whatever the kind: a
// namespaced kind without namespace addresses the cluster-wide collection,
// where single objects are not found.
ApiHandle dynamic_api_for(const platform::kube::Client& client, const ResolvedKind& kind,
                          const std::optional<std::string>& namespace_);

// The field manager of every server-side apply of this program.
inline constexpr std::string_view kFieldManager = "orvu";
// Server-side apply: manager "orvu", force off, dry run off (previews switch
// it on); the client sends no field-validation directive.
platform::kube::ApplyOptions field_manager_params();

}  // namespace k8s_core
