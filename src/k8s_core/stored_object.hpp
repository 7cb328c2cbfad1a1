#pragma once
// Reading one object out of the watch stores of a session's hub. The object
// views never fetch an object from the API server: what they show is the
// copy a running watch already holds, so an object no watch holds is
// answered as nothing.
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "k8s_core/app_state.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/export_cleaning.hpp"
#include "k8s_core/gvk.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "k8s_core/target.hpp"
#include "k8s_core/watch_store.hpp"

namespace k8s_core {

// A private copy of a stored object, with the row its watch made (null
// when the watch gave none).
struct StoredCopy {
  boost::json::value object;
  RowPtr row;
};

// Whether the object is the one named: metadata.name equal to `name`, and
// metadata.namespace equal to `namespace_`, where an absent namespace (or
// one that is not text) equals only an absent one: a null namespace never
// matches a namespaced object, "" never a cluster-scoped one.
bool is_named(const boost::json::value& object, const std::optional<std::string>& namespace_,
              std::string_view name);

// The copy of a store's entry when it is the object named (is_named); its
// apiVersion and kind are filled from the gvk where the stored object lacks
// them (listed objects do).
std::optional<StoredCopy> stored_copy(const std::optional<StoredObject>& entry, const Gvk& gvk,
                                      const std::optional<std::string>& namespace_, std::string_view name);

// The object from the store of exactly the key (hub's context, gvk, scope);
// never another scope's store. Takes the hub lock only for the lookup; the
// copy is made from the stored (immutable) object after it.
std::optional<StoredCopy> find_stored_object(const SubscriptionHub& hub, const Gvk& gvk, const Scope& scope,
                                             const std::optional<std::string>& namespace_, std::string_view name);

// The object from whichever running watch of the gvk can hold it: the
// all-namespaces watch, else the watch of its own namespace. A cluster-scoped
// object (no namespace) lives in the all-namespaces store. For commands that
// know an object but not the view it was opened from (containers, ports).
std::optional<StoredCopy> find_stored_object(const SubscriptionHub& hub, const Gvk& gvk,
                                             const std::optional<std::string>& namespace_, std::string_view name);

// The detail of the object a view of `target` shows: UnknownContext when the
// context has no session (never connects), nothing when the target's store
// does not hold the object.
std::expected<std::optional<ObjectDetail>, CoreError> stored_object_for_target(
    AppState& state, const Target& target, const std::optional<std::string>& namespace_, std::string_view name);

}  // namespace k8s_core
