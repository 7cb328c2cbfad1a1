/*
 * Prepares a Kubernetes object for display and export, and works out from its metadata who
 * controls it and which tool deploys it. strip_for_export runs the whole path on its own copy:
 * strip, sort the keys, write the YAML, read the ownership, then hand over the JSON. The lookup
 * helpers accept null and return nothing for a missing or wrongly typed value, so malformed
 * metadata yields fewer hints, not a failure.
 */
#include "k8s_core/export_cleaning.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/json.hpp"
#include "platform/yaml.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

// Null in, null out: lookups can be chained without a check at each level.
const bj::object* object_at(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::optional<std::string> text_at(const bj::object* o, std::string_view key) {
  if (!o) return std::nullopt;
  const bj::value* v = o->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<OwnerRef> controller_of(const bj::object* meta) {
  if (!meta) return std::nullopt;
  const bj::value* refs = meta->if_contains("ownerReferences");
  if (!refs || !refs->is_array() || refs->get_array().empty()) return std::nullopt;
  const auto& list = refs->get_array();
  // The first reference is the fallback; one with controller set to true replaces it wherever it
  // stands. Of [A, B] with only B marked, B is picked; with neither marked, A.
  const bj::value* picked = &list.front();
  for (const auto& r : list) {
    const auto* o = r.if_object();
    const bj::value* c = o ? o->if_contains("controller") : nullptr;
    if (c && c->is_bool() && c->get_bool()) {
      picked = &r;
      break;
    }
  }
  const auto* o = picked->if_object();
  auto kind = text_at(o, "kind");
  auto name = text_at(o, "name");
  // No other reference is tried when the picked one lacks its kind or name.
  if (!kind || !name) return std::nullopt;
  return OwnerRef{std::move(*kind), std::move(*name), text_at(o, "apiVersion").value_or(std::string())};
}

// The first match wins, so the order matters: an object with both Argo CD's and Helm's marks is
// reported as Argo CD's, with reverts set.
std::optional<ManagedBy> managing_tool(const bj::object* meta) {
  const bj::object* labels = object_at(meta, "labels");
  const bj::object* annotations = object_at(meta, "annotations");
  // Argo CD: its application, from the label or from the tracking id
  // ("app:group/kind:namespace/name").
  auto argo = text_at(labels, "argocd.argoproj.io/instance");
  if (!argo) argo = text_at(annotations, "argocd.argoproj.io/tracking-id");
  if (argo) {
    // "shop:apps/Deployment:prod/web" gives "shop"; without a colon find returns npos and the
    // whole text is kept.
    std::string app = argo->substr(0, argo->find(':'));
    return ManagedBy{"Argo CD", std::move(app), std::nullopt, true};
  }
  if (auto flux = text_at(labels, "kustomize.toolkit.fluxcd.io/name"))
    return ManagedBy{"Flux", std::move(*flux), text_at(labels, "kustomize.toolkit.fluxcd.io/namespace"), true};
  auto chart = text_at(labels, "helm.sh/chart");
  auto release = text_at(annotations, "meta.helm.sh/release-name");
  // Both marks are needed. A chart label alone falls through to the general managed-by label
  // below.
  if (chart && release)
    return ManagedBy{"Helm", std::move(*release), text_at(annotations, "meta.helm.sh/release-namespace"), false};
  if (auto tool = text_at(labels, "app.kubernetes.io/managed-by"))
    return ManagedBy{std::move(*tool), text_at(labels, "app.kubernetes.io/instance"), std::nullopt, false};
  return std::nullopt;
}

}  // namespace

void strip_managed_metadata(bj::value& object) {
  auto* o = object.if_object();
  if (!o) return;
  auto* m = o->if_contains("metadata");
  auto* meta = m ? m->if_object() : nullptr;
  if (!meta) return;
  meta->erase("managedFields");
  // Looked up only after the erase above, because erasing from a Boost.JSON object can move its
  // other members.
  auto* a = meta->if_contains("annotations");
  auto* annotations = a ? a->if_object() : nullptr;
  if (!annotations) return;
  annotations->erase(kLastAppliedAnnotation);
  if (annotations->empty()) meta->erase("annotations");
}

Ownership ownership_hints(const bj::value& object) {
  const auto* o = object.if_object();
  const bj::object* meta = object_at(o, "metadata");
  return Ownership{controller_of(meta), managing_tool(meta)};
}

bj::object to_json(const Ownership& ownership) {
  bj::object out;
  if (const auto& c = ownership.controller) {
    bj::object ref;
    ref.emplace("kind", c->kind);
    ref.emplace("name", c->name);
    ref.emplace("apiVersion", c->api_version);
    out.emplace("controller", std::move(ref));
  }
  if (const auto& m = ownership.managed_by) {
    bj::object by;
    by.emplace("tool", m->tool);
    if (m->release) by.emplace("release", *m->release);
    if (m->namespace_) by.emplace("namespace", *m->namespace_);
    by.emplace("reverts", m->reverts);
    out.emplace("managedBy", std::move(by));
  }
  return out;
}

ObjectDetail strip_for_export(bj::value object) {
  strip_managed_metadata(object);
  // Sorted before writing, so the YAML text and the JSON show the same key order.
  platform::json::sort_keys(object);
  ObjectDetail detail;
  if (auto text = platform::yaml::write(object))
    detail.yaml = std::move(*text);
  else
    detail.yaml = std::string(kYamlNotRenderable) + text.error().detail;
  detail.ownership = ownership_hints(object);
  // Moved last, since the YAML writer and ownership_hints both read the object first.
  detail.json = std::move(object);
  return detail;
}

bj::value to_json(ObjectDetail detail) {
  bj::object out;
  out.reserve(3);
  out.emplace("yaml", std::move(detail.yaml));
  out.emplace("json", std::move(detail.json));
  out.emplace("ownership", to_json(detail.ownership));
  return out;
}

}  // namespace k8s_core
