/*
 * Turns a manifest text into the object it targets, in three layers. The text is first parsed down
 * to exactly one document, then apiVersion, kind and metadata are read out of that document, and a
 * missing namespace is filled in last. Only the last layer can reach a cluster, so a malformed
 * manifest is refused before any session is opened. Each layer hands the error of the one below it
 * to its caller unchanged.
 */
#include "k8s_core/manifest.hpp"

#include <boost/json/object.hpp>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/yaml.hpp"

namespace k8s_core {

namespace bj = boost::json;
using json_lookup::object_at;
using json_lookup::string_at;

namespace {

// Fills the second member, the message key, and leaves the first empty. A syntax error does the
// reverse: it carries the parser's text and no key.
std::unexpected<CoreError> rejected(std::string key) {
  return std::unexpected(CoreError{CoreError::Manifest{{}, std::move(key)}});
}

}  // namespace

bj::value to_json(const ManifestTarget& target) {
  bj::object o;
  o.reserve(3);
  o.emplace("gvk", to_json(target.gvk));
  o.emplace("namespace", target.namespace_ ? bj::value(*target.namespace_) : bj::value(nullptr));
  o.emplace("name", target.name);
  return o;
}

std::expected<bj::value, CoreError> single_manifest_document(std::string_view text) {
  auto docs = platform::yaml::parse_yaml_documents(text);
  if (docs.syntax_error) return std::unexpected(CoreError{CoreError::Manifest{std::move(*docs.syntax_error), {}}});
  if (docs.values.empty()) return rejected("manifest.empty");
  if (docs.values.size() > 1) return rejected("manifest.multiple");
  // The front element belongs to a local's member, so without the explicit move the whole document
  // would be copied.
  return std::move(docs.values.front());
}

std::expected<ManifestTarget, CoreError> manifest_target(std::string_view text) {
  auto doc = single_manifest_document(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  const bj::object* root = doc->if_object();
  const bj::string* api_version = string_at(root, "apiVersion");
  if (!api_version) return rejected("manifest.noApiVersion");
  const bj::string* kind = string_at(root, "kind");
  if (!kind) return rejected("manifest.noKind");
  const bj::object* metadata = object_at(root, "metadata");
  const bj::string* name = string_at(metadata, "name");
  if (!name) return rejected("manifest.noName");

  ManifestTarget target;
  const std::string_view av = *api_version;
  // Splits at the first slash: "apps/v1" gives group "apps" and version "v1", while "v1" has no
  // slash and sets the version only. "apps/" leaves the version empty and is refused by the check
  // below.
  if (const auto slash = av.find('/'); slash != std::string_view::npos) {
    target.gvk.group = av.substr(0, slash);
    target.gvk.version = av.substr(slash + 1);
  } else {
    target.gvk.version = av;
  }
  target.gvk.kind = *kind;
  target.name = *name;
  // An empty group is the core group ("/v1" is core v1).
  if (target.name.empty() || target.gvk.kind.empty() || target.gvk.version.empty())
    return rejected("manifest.incomplete");
  if (const bj::string* ns = string_at(metadata, "namespace")) target.namespace_ = std::string(*ns);
  return target;
}

platform::runtime::Task<std::expected<ManifestTarget, CoreError>> describe_manifest(std::shared_ptr<AppState> state,
                                                                                  std::string context,
                                                                                  std::string manifest) {
  auto target = manifest_target(manifest);
  if (!target) co_return std::unexpected(std::move(target).error());
  // A namespace in the manifest settles it: no cluster is asked.
  if (target->namespace_) co_return std::move(*target);
  auto session = co_await session_for_context(std::move(state), std::move(context));
  if (!session) co_return std::unexpected(std::move(session).error());
  // A copy, because the call takes this one over while the target itself is still returned at the
  // end.
  Gvk gvk = target->gvk;
  auto kind = co_await (*session)->hub()->resolve_api_resource(std::move(gvk));
  // A kind the cluster cannot resolve is taken as namespaced, the common
  // case; the apply's preview tells the truth later.
  if (!kind || kind->namespaced) target->namespace_ = (*session)->default_namespace();
  co_return std::move(*target);
}

}  // namespace k8s_core
