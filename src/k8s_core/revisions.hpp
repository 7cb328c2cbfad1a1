#pragma once
// Rollout history: a Deployment keeps its earlier pod templates in the
// ReplicaSets it created, each marked with a revision number. This reads that
// history, and turns going back to revision N into an ordinary previewed
// rollback Command; nothing is written here.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "k8s_core/command.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/preview.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

class ClusterSession;

inline constexpr std::string_view kRevisionAnnotation = "deployment.kubernetes.io/revision";
inline constexpr std::string_view kChangeCauseAnnotation = "kubernetes.io/change-cause";

// One revision of a Deployment; JSON keys revision, name, replicas, ready,
// createdAt, images, changeCause, current in this order.
struct Revision {
  std::uint64_t revision = 0;
  std::string name;
  std::int64_t replicas = 0;
  std::int64_t ready = 0;
  std::optional<std::string> created_at;
  std::vector<std::string> images;
  std::optional<std::string> change_cause;
  bool current = false;
  bool operator==(const Revision&) const = default;
};
boost::json::value to_json(const Revision& r);

// A revision text: decimal digits of an unsigned 64-bit number with an
// optional leading "+"; blanks and anything else are not one.
std::optional<std::uint64_t> parse_revision(std::string_view text);

// What both commands read: the Deployment's metadata.annotations (none when
// it has none) and every ReplicaSet of the namespace in the server's order.
struct RevisionSources {
  std::optional<boost::json::object> annotations;
  std::vector<boost::json::value> replica_sets;
};

// The history of the Deployment `name`: the owned ReplicaSets with a readable
// revision, highest revision first (equal ones in list order).
std::vector<Revision> build_revisions(const RevisionSources& sources, const std::string& name);

// The rollback Command to `revision`: the first owned ReplicaSet of that
// revision gives its pod template (without the pod-template-hash label); the
// annotations are the Deployment's with the change cause of this rollback.
// Failures: "rev.missing" {revision}, "rev.noTemplate" {name}.
std::expected<Command, CoreError> rollback_command(const RevisionSources& sources, const std::string& ns,
                                                   const std::string& name, std::uint64_t revision);

// A fresh discovery of Deployment and ReplicaSet (not the hub's cache), the
// GET of the Deployment and the LIST of the namespace's ReplicaSets, one after
// the other. Failures: "error.discovery" {gvk: the bare kind},
// "rev.deploymentMissing" {name, error}, "rev.listFailed" {error}.
platform::runtime::Task<std::expected<RevisionSources, CoreError>> fetch_revision_sources(
    std::shared_ptr<ClusterSession> session, std::string ns, std::string name);

platform::runtime::Task<std::expected<std::vector<Revision>, CoreError>> deployment_revisions(
    std::shared_ptr<ClusterSession> session, std::string ns, std::string name);

// The rollback Command handed to the preview machinery: stored, executed and
// discarded like every preview.
platform::runtime::Task<std::expected<Preview, CoreError>> preview_rollback(std::shared_ptr<ClusterSession> session,
                                                                          std::string ns, std::string name,
                                                                          std::uint64_t revision);

}  // namespace k8s_core
