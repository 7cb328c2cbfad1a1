#pragma once
// Hand-written manifests: which object a manifest text targets
// ("describe_manifest"), and the one object an apply sends.
//
// A manifest is read with platform::yaml::parse_yaml_documents (JSON is
// accepted as the YAML it is). A syntax error anywhere in the text rejects
// it with the parser's text: the documents before the error would otherwise
// be described and applied as if the text ended there.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "k8s_core/app_state.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/gvk.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// What a manifest targets; the answer of "describe_manifest".
struct ManifestTarget {
  Gvk gvk;
  // metadata.namespace of the manifest, else the filled-in default, else none.
  std::optional<std::string> namespace_;
  std::string name;
  bool operator==(const ManifestTarget&) const = default;
};

// {"gvk", "namespace", "name"}, in this order; no namespace is null.
boost::json::value to_json(const ManifestTarget& target);

// The documents of a manifest that must hold exactly one: the syntax error
// (the parser's text), "manifest.empty" or "manifest.multiple", each as
// CoreError::Manifest.
std::expected<boost::json::value, CoreError> single_manifest_document(std::string_view text);

// The target as the manifest names it, without asking a cluster: the first
// failing check decides (syntax error, empty, several documents, apiVersion,
// kind, metadata.name, then an empty version, kind or name). The namespace
// is set only when the manifest gives one as a string ("" included).
std::expected<ManifestTarget, CoreError> manifest_target(std::string_view text);

// "describe_manifest": manifest_target, and when the manifest names no
// namespace, the kind's scope from the session of `context` (connected on
// first use; its failure is the answer): a namespaced kind, or one the
// cluster cannot resolve, gets the session's default namespace, a
// cluster-scoped kind none. Nothing is written or kept.
platform::runtime::Task<std::expected<ManifestTarget, CoreError>> describe_manifest(std::shared_ptr<AppState> state,
                                                                                  std::string context,
                                                                                  std::string manifest);

}  // namespace k8s_core
