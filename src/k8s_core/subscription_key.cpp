/*
 * Writes a scope as a JSON object and a subscription key as log text; in both, a missing namespace
 * selects the form that stands for all namespaces.
 */
#include "k8s_core/subscription_key.hpp"

#include <fmt/format.h>

namespace k8s_core {

boost::json::object to_json(const Scope& scope) {
  boost::json::object o;
  if (scope.namespace_) {
    o.reserve(2);
    o.emplace("kind", "namespace");
    o.emplace("namespace", *scope.namespace_);
  } else {
    o.emplace("kind", "allNamespaces");
  }
  return o;
}

std::string log_form(const SubscriptionKey& key) {
  return fmt::format("{}/{}/{}/{} @{}", key.context, key.gvk.group.empty() ? "core" : key.gvk.group, key.gvk.version,
                     key.gvk.kind, key.scope.namespace_ ? *key.scope.namespace_ : "*");
}

}  // namespace k8s_core
