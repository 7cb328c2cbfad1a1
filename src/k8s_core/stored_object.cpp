/*
 * Answers reads of one object from the copies that running watches hold. A lookup goes from the
 * hub's store through an exact name check to a private copy, which is then completed with its
 * apiVersion and kind. The target variant first finds the context's session and finally passes the
 * copy through the export cleaning.
 */
#include "k8s_core/stored_object.hpp"

#include <boost/json/object.hpp>

#include "k8s_core/session.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

// A missing object, a missing key and a value that is not text all give null, so callers have one
// case of "absent" to handle.
const bj::string* text_field(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

bool is_named(const bj::value& object, const std::optional<std::string>& namespace_, std::string_view name) {
  const auto* o = object.if_object();
  const bj::value* m = o ? o->if_contains("metadata") : nullptr;
  const auto* meta = m ? m->if_object() : nullptr;
  const bj::string* n = text_field(meta, "name");
  if (!n || std::string_view(*n) != name) return false;
  const bj::string* ns = text_field(meta, "namespace");
  // Reached with at least one side absent, and true only when both are: "" against an absent
  // namespace gives false.
  if (!ns || !namespace_) return !ns && !namespace_;
  return std::string_view(*ns) == *namespace_;
}

std::optional<StoredCopy> stored_copy(const std::optional<StoredObject>& entry, const Gvk& gvk,
                                      const std::optional<std::string>& namespace_, std::string_view name) {
  // The store files cluster-scoped objects under "", so the hit of an index
  // lookup is checked against the exact names.
  if (!entry || !entry->object || !is_named(*entry->object, namespace_, name)) return std::nullopt;
  // Copies the JSON value, so the fields added below never reach the object the store shares.
  // as_object() cannot throw, since is_named has already required an object.
  StoredCopy copy{bj::value(*entry->object), entry->row};
  auto& o = copy.object.as_object();
  // The core group is empty and gives "v1"; group "apps" gives "apps/v1".
  if (!o.contains("apiVersion")) o["apiVersion"] = gvk.group.empty() ? gvk.version : gvk.group + "/" + gvk.version;
  if (!o.contains("kind")) o["kind"] = gvk.kind;
  return copy;
}

std::optional<StoredCopy> find_stored_object(const SubscriptionHub& hub, const Gvk& gvk, const Scope& scope,
                                             const std::optional<std::string>& namespace_, std::string_view name) {
  // The "" serves the index lookup only; the check gets the original optional, which still tells
  // absent from empty.
  return stored_copy(hub.find_in_store(gvk, scope, namespace_.value_or(std::string()), name), gvk, namespace_, name);
}

std::optional<StoredCopy> find_stored_object(const SubscriptionHub& hub, const Gvk& gvk,
                                             const std::optional<std::string>& namespace_, std::string_view name) {
  if (auto hit = find_stored_object(hub, gvk, Scope::all(), namespace_, name)) return hit;
  if (!namespace_) return std::nullopt;
  return find_stored_object(hub, gvk, Scope::in(*namespace_), namespace_, name);
}

std::expected<std::optional<ObjectDetail>, CoreError> stored_object_for_target(
    AppState& state, const Target& target, const std::optional<std::string>& namespace_, std::string_view name) {
  auto session = find_session(state.sessions, target.context);
  if (!session) return std::unexpected(CoreError{CoreError::UnknownContext{target.context}});
  auto copy = find_stored_object(*session->hub(), target.gvk, target.scope, namespace_, name);
  // An engaged result holding an empty optional: not found is an answer here, not an error.
  if (!copy) return std::optional<ObjectDetail>{};
  return std::optional<ObjectDetail>{strip_for_export(std::move(copy->object))};
}

}  // namespace k8s_core
