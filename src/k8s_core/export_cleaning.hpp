#pragma once
// What the object views show and hand out of a stored object: the object
// without the API server's bookkeeping (the server-side-apply ownership
// table and client-side apply's copy of the last manifest), its YAML text,
// and who manages it (its controlling owner, the deployment tool).
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace k8s_core {

// The annotation client-side apply keeps the previous manifest in.
inline constexpr std::string_view kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";
// The YAML text when the writer fails: a comment, so editors still take it.
inline constexpr std::string_view kYamlNotRenderable = "# YAML not renderable: ";

// Removes metadata.managedFields, the last-applied annotation, and the
// annotations map when it is (or was) left empty. Anything that is not an
// object where one is expected is left alone. Never fails.
void strip_managed_metadata(boost::json::value& object);

struct OwnerRef {
  std::string kind;
  std::string name;
  std::string api_version;  // "" when the reference has none
  bool operator==(const OwnerRef&) const = default;
};

struct ManagedBy {
  std::string tool;  // "Argo CD", "Flux", "Helm" or the managed-by label
  std::optional<std::string> release;
  std::optional<std::string> namespace_;
  bool reverts = false;  // the tool puts manual changes back on its next sync
  bool operator==(const ManagedBy&) const = default;
};

struct Ownership {
  std::optional<OwnerRef> controller;
  std::optional<ManagedBy> managed_by;
  bool operator==(const Ownership&) const = default;
};

// Read from metadata.ownerReferences, labels and annotations; values that
// are not strings count as absent. Never fails; {} for a non-object.
Ownership ownership_hints(const boost::json::value& object);

// {"controller": {"kind", "name", "apiVersion"}, "managedBy": {"tool",
// "release", "namespace", "reverts"}}, absent parts left out.
boost::json::object to_json(const Ownership& ownership);

struct ObjectDetail {
  std::string yaml;
  boost::json::value json;  // the cleaned object, keys in ascending byte order
  Ownership ownership;
};

// The detail of a private copy of a stored object: cleaned, keys sorted,
// rendered, its ownership read. A writer failure becomes the YAML text
// kYamlNotRenderable followed by the writer's text; nothing fails.
ObjectDetail strip_for_export(boost::json::value object);

// {"yaml", "json", "ownership"}, in this order.
boost::json::value to_json(ObjectDetail detail);

}  // namespace k8s_core
