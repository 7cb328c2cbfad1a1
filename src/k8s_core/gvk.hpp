#pragma once
// A Kubernetes kind: API group (empty for the core group), version and kind name.
#include <boost/json/object.hpp>

#include <string>

namespace k8s_core {

struct Gvk {
  std::string group;
  std::string version;
  std::string kind;

  bool operator==(const Gvk&) const = default;
};

// {"group", "version", "kind"} in this order.
inline boost::json::object to_json(const Gvk& gvk) {
  boost::json::object o;
  o.reserve(3);
  o.emplace("group", gvk.group);
  o.emplace("version", gvk.version);
  o.emplace("kind", gvk.kind);
  return o;
}

}  // namespace k8s_core
