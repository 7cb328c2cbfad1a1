#pragma once
// The access questions of the interface: "resource_access" (which actions the
// user may take on one kind in one namespace) and "listable" (which of many
// kinds the user may list). Both take the context's session, connecting it on
// first use, and decide from the session's cached permission rules: no
// request per action, only the review of a namespace seen for the first time
// and the discovery of a kind not yet resolved.
//
// The answers only gate the interface; the API server still authorizes every
// real request. So whatever cannot be settled (a kind discovery does not
// know, a namespace whose review failed, rules the server marks incomplete
// without giving any) is answered "allowed". Only a missing context or a
// failed connect fails a command.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/gvk.hpp"
#include "k8s_core/permissions.hpp"
#include "platform/error.hpp"

namespace k8s_app {

inline constexpr std::string_view kPermissionsLogTarget = "k8s_app_lib::permissions";

// {"context", "gvk": {"group" (default ""), "version", "kind"}, "namespace":
// text, absent or null for a cluster-scoped object}.
struct AccessQuery {
  std::string context;
  k8s_core::Gvk gvk;
  std::optional<std::string> namespace_;
  bool operator==(const AccessQuery&) const = default;
};

// {"context", "gvks": [gvk, ...], "namespace": text, absent or null}.
struct ListableQuery {
  std::string context;
  std::vector<k8s_core::Gvk> gvks;
  std::optional<std::string> namespace_;
  bool operator==(const ListableQuery&) const = default;
};

// Unknown keys are ignored; a missing or ill-typed key fails with the cause
// as the error's detail.
platform::Result<AccessQuery> access_query_from_json(const boost::json::value& v);
platform::Result<ListableQuery> listable_query_from_json(const boost::json::value& v);

// What the rules allow on one kind.
struct ResourceAccess {
  bool get = true;
  bool list = true;
  bool watch = true;
  bool create = true;
  bool update = true;
  bool patch = true;
  bool delete_ = true;
  bool exec = true;          // create on <plural>/exec
  bool logs = true;          // get on <plural>/log
  bool port_forward = true;  // create on <plural>/portforward
  bool complete = false;     // the rules behind the answer were complete
  bool operator==(const ResourceAccess&) const = default;
};

// Every action allowed, complete false: the answer when nothing could be settled.
inline constexpr ResourceAccess kEverythingAllowed{};

// The eleven answers for the kind of API group `group` whose resource is `plural`.
ResourceAccess resource_access_of(const k8s_core::AccessRules& rules, std::string_view group, std::string_view plural);

// {"get", "list", "watch", "create", "update", "patch", "delete", "exec",
// "logs", "portForward", "complete"}, in this order.
boost::json::value resource_access_to_json(const ResourceAccess& access);

// The member name of a kind in the listable answer: group "/" version "/"
// kind ("/v1/Pod", "apps/v1/Deployment").
std::string kind_key(const k8s_core::Gvk& gvk);

// The rules of the query's namespace (an absent one reviewed as "default").
// A kind discovery cannot resolve is logged as "plural not resolvable" and
// answered with everything allowed, complete false.
boost::asio::awaitable<platform::Result<boost::json::value>> resource_access(std::shared_ptr<k8s_core::AppState> state,
                                                                             AccessQuery query);

// One member per distinct kind: may it be listed in the query's namespace
// (the session's default namespace when absent or empty)? A kind that
// cannot be resolved counts as listable. Duplicates keep the later value.
boost::asio::awaitable<platform::Result<boost::json::value>> listable(std::shared_ptr<k8s_core::AppState> state,
                                                                      ListableQuery query);

// resource_access and listable (both async).
void add_access_commands(CommandTable& table);

}  // namespace k8s_app
