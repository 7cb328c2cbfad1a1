#pragma once
// One kind a cluster serves, as its API discovery reports it.
#include <string>

namespace k8s_core {

struct ApiResourceInfo {
  std::string group;    // empty: the core group
  std::string version;  // the version chosen for the group
  std::string kind;     // "Pod", "Deployment"
  std::string plural;   // the resource name in URLs: "pods"
  bool namespaced = false;
  bool operator==(const ApiResourceInfo&) const = default;
};

}  // namespace k8s_core
