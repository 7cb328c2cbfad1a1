#pragma once
// What one watch covers: the context of the session, the kind and the scope
// (all namespaces or one), and the resource type behind a kind as the API
// server serves it.
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "k8s_core/gvk.hpp"

namespace k8s_core {

// All namespaces (no namespace) or the objects of one namespace.
struct Scope {
  std::optional<std::string> namespace_;

  static Scope all() { return Scope{}; }
  static Scope in(std::string ns) { return Scope{std::move(ns)}; }
  bool all_namespaces() const { return !namespace_.has_value(); }
  bool operator==(const Scope&) const = default;
};

// {"kind": "allNamespaces"} or {"kind": "namespace", "namespace": ns}.
boost::json::object to_json(const Scope& scope);

struct SubscriptionKey {
  std::string context;
  Gvk gvk;
  Scope scope;

  bool operator==(const SubscriptionKey&) const = default;
};

// The key as log records write it: context "/" group (or "core") "/" version
// "/" kind " @" namespace (or "*"), e.g. "ctx/core/v1/Pod @*".
std::string log_form(const SubscriptionKey& key);

// A kind as discovery reported it.
struct ResolvedKind {
  std::string group;
  std::string version;
  std::string api_version;  // "v1", "apps/v1"
  std::string kind;
  std::string plural;
  bool namespaced = true;

  bool operator==(const ResolvedKind&) const = default;
};

}  // namespace k8s_core
