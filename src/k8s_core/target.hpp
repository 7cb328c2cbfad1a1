#pragma once
// What a view shows: a context, a kind and a scope, as the interface sends it:
// {"context": id, "gvk": {"group", "version", "kind"}, "scope": {"kind":
// "allNamespaces"} or {"kind": "namespace", "namespace": ns}}.
#include <boost/json/value.hpp>

#include <string>

#include "k8s_core/gvk.hpp"
#include "k8s_core/subscription_key.hpp"
#include "platform/error.hpp"

namespace k8s_core {

struct Target {
  std::string context;
  Gvk gvk;
  Scope scope;
  bool operator==(const Target&) const = default;
};

// Unknown keys are ignored; a missing or ill-typed required key fails with
// the cause as the error's detail ("missing field `context`").
platform::Result<Gvk> gvk_from_json(const boost::json::value& v);
platform::Result<Scope> scope_from_json(const boost::json::value& v);
platform::Result<Target> target_from_json(const boost::json::value& v);

}  // namespace k8s_core
