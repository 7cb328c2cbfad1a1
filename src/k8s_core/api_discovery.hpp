#pragma once
// The Kubernetes API discovery documents and the list of kinds a cluster
// serves.
//
// Reading: "/apis" answers an APIGroupList, "/api" an APIVersions, and every
// group version ("/apis/apps/v1", "/api/v1") an APIResourceList. The readers
// here are shared by the full discovery (discover_api_resources) and by the
// single-kind lookup of the subscription hub (discover_kind).
//
// The full discovery picks one version per group (the one the server
// prefers, else the highest by the Kubernetes version priority), keeps the
// kinds that can be listed and sorts them by group and kind. Its result is
// cached on the session until a caller asks for a refresh.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_core/api_resource.hpp"
#include "k8s_core/core_error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

class ClusterSession;

// One entry of an APIResourceList, subresources ("pods/log") included.
struct ListedResource {
  std::string name;  // the plural, or "plural/subresource"
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;

  bool subresource() const { return name.find('/') != std::string::npos; }
  bool operator==(const ListedResource&) const = default;
};

// One entry of an APIGroupList.
struct ListedGroup {
  struct Version {
    std::string group_version;  // "apps/v1": the path below "/apis/"
    std::string version;        // "v1"
    bool operator==(const Version&) const = default;
  };
  std::string name;
  std::vector<Version> versions;  // in the server's order
  std::optional<std::string> preferred_version;
  bool operator==(const ListedGroup&) const = default;
};

// The readers fail with a text that names what did not fit; a key that is
// absent takes its default (no entries, not namespaced), a key of the wrong
// type makes the whole document unreadable.
std::expected<std::vector<ListedResource>, std::string> read_resource_list(const boost::json::value& doc);
std::expected<std::vector<ListedGroup>, std::string> read_group_list(const boost::json::value& doc);
// The versions of the core group ("/api").
std::expected<std::vector<std::string>, std::string> read_api_versions(const boost::json::value& doc);

// True when version `a` ranks before `b` in the Kubernetes version priority:
// plain "v<N>" first, then "v<N>beta<M>", then "v<N>alpha<M>", each with the
// higher N (then M) first; every other name after those, in byte order.
bool version_precedes(std::string_view a, std::string_view b);

// A group with the resource lists of the versions it serves.
struct ServedGroup {
  struct Version {
    std::string version;
    std::vector<ListedResource> resources;
  };
  std::string name;  // empty: the core group
  std::optional<std::string> preferred_version;
  std::vector<Version> versions;  // in the server's order
};

// The version whose kinds represent the group: the preferred one when the
// server names it (even if the group does not serve it), otherwise the first
// by version priority; nothing for a group without versions.
std::optional<std::string> chosen_version(const ServedGroup& group);

// The listable kinds of every group in its chosen version, sorted stably by
// group and then kind (bytes); subresources are left out.
std::vector<ApiResourceInfo> select_api_resources(const std::vector<ServedGroup>& groups);

// A full discovery through `client`: "/apis", each group version in order,
// "/api" and each core version, one request after another. Any failed request,
// unreadable answer or group without versions fails the whole run with
// CoreError::Discovery {gvk "*", the client's text}; nothing partial is kept.
platform::runtime::Task<std::expected<std::vector<ApiResourceInfo>, CoreError>> run_api_discovery(
    platform::kube::Client client);

// The session's kinds: the cached list unless `refresh` is true or none is
// cached yet, otherwise a full discovery whose list replaces the cache. The
// session's discovery lock is held for the whole call, so concurrent callers
// wait and then share the result; a failure leaves the cache as it was.
platform::runtime::Task<std::expected<std::vector<ApiResourceInfo>, CoreError>> discover_api_resources(
    std::shared_ptr<const ClusterSession> session, bool refresh);

// {"group", "version", "kind", "plural", "namespaced"}, in this order.
boost::json::value api_resource_to_json(const ApiResourceInfo& info);
boost::json::value api_resources_to_json(const std::vector<ApiResourceInfo>& list);

}  // namespace k8s_core
