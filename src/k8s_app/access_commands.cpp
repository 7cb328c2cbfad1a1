/*
 * Answers permission questions with JSON by matching a session's access rules. The table filled at
 * the end ties each command to a reader that turns the query argument into a struct, and to a
 * coroutine that takes it. The coroutine gets the session, asks its hub for the plural of the
 * kind, then loads the namespace's rules and matches verbs against that plural. The plural has to
 * come before the matching because rules name resources such as "pods", not kinds such as "Pod".
 * One kind yields eleven flags, while a list of kinds yields one flag each.
 */
#include "k8s_app/access_commands.hpp"

#include <boost/json/object.hpp>

#include "k8s_core/gvk_dto.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace bj = boost::json;
using platform::Result;
using platform::json::Record;
using platform::json::under;

namespace {

Result<k8s_core::Gvk> gvk_of(const bj::value& v) {
  ORVU_TRY(k8s_core::GvkDto dto, k8s_core::gvk_dto_from_json(v));
  return k8s_core::Gvk{std::move(dto.group), std::move(dto.version), std::move(dto.kind)};
}

// The nested reader does not know where its value sits in the query, so the key is attached to its
// failure here.
Result<k8s_core::Gvk> gvk_member(const Record& r) {
  ORVU_TRY(const bj::value* g, r.object_value("gvk"));
  return under(gvk_of(*g), "gvk");
}

}  // namespace

// Keys are read in this order and the first failure returns at once, so of several bad keys only
// the first is reported.
Result<AccessQuery> access_query_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "query"));
  AccessQuery q;
  ORVU_TRY(q.context, r.text("context"));
  ORVU_TRY(q.gvk, gvk_member(r));
  ORVU_TRY(q.namespace_, r.optional_text("namespace"));
  return q;
}

Result<ListableQuery> listable_query_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "query"));
  ListableQuery q;
  ORVU_TRY(q.context, r.text("context"));
  ORVU_TRY(const bj::array* gvks, r.array("gvks"));
  // One unreadable kind fails the whole query. An empty array is accepted and later yields an
  // empty answer object.
  ORVU_TRY(q.gvks, under(platform::json::read_each<k8s_core::Gvk>(*gvks, gvk_of), "gvks"));
  ORVU_TRY(q.namespace_, r.optional_text("namespace"));
  return q;
}

// Exec, logs and port forwarding are subresources with their own names in RBAC, so a rule for
// "pods" alone does not grant them. For plural "pods" the questions are create on "pods/exec", get
// on "pods/log" and create on "pods/portforward".
ResourceAccess resource_access_of(const k8s_core::AccessRules& rules, std::string_view group,
                                  std::string_view plural) {
  const auto allow = k8s_core::rules_allow(rules, group);
  const std::string p(plural);
  ResourceAccess a;
  a.get = allow("get", p);
  a.list = allow("list", p);
  a.watch = allow("watch", p);
  a.create = allow("create", p);
  a.update = allow("update", p);
  a.patch = allow("patch", p);
  a.delete_ = allow("delete", p);
  a.exec = allow("create", p + "/exec");
  a.logs = allow("get", p + "/log");
  a.port_forward = allow("create", p + "/portforward");
  a.complete = !rules.incomplete;
  return a;
}

bj::value resource_access_to_json(const ResourceAccess& a) {
  bj::object o;
  // Matches the eleven members below; a new flag needs its own line here and in
  // resource_access_of.
  o.reserve(11);
  o.emplace("get", a.get);
  o.emplace("list", a.list);
  o.emplace("watch", a.watch);
  o.emplace("create", a.create);
  o.emplace("update", a.update);
  o.emplace("patch", a.patch);
  o.emplace("delete", a.delete_);
  o.emplace("exec", a.exec);
  o.emplace("logs", a.logs);
  o.emplace("portForward", a.port_forward);
  o.emplace("complete", a.complete);
  return o;
}

std::string kind_key(const k8s_core::Gvk& gvk) {
  std::string key;
  // The 2 is for the slashes: "apps", "v1" and "Deployment" need 4 + 2 + 10 + 2 = 18 characters.
  key.reserve(gvk.group.size() + gvk.version.size() + gvk.kind.size() + 2);
  key.append(gvk.group).append("/").append(gvk.version).append("/").append(gvk.kind);
  return key;
}

boost::asio::awaitable<Result<bj::value>> resource_access(std::shared_ptr<k8s_core::AppState> state,
                                                          AccessQuery query) {
  auto session = co_await k8s_core::session_for_context(std::move(state), query.context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  // Held in the coroutine so the session outlives the suspensions below, even if it is dropped
  // elsewhere meanwhile.
  std::shared_ptr<k8s_core::ClusterSession> s = std::move(*session);

  auto kind = co_await s->hub()->resolve_api_resource(query.gvk);
  if (!kind) {
    LOG_WARN(kPermissionsLogTarget, "plural not resolvable", {"error", k8s_core::to_text(kind.error())},
             {"kind", query.gvk.kind});
    // A success, not an error: complete is false here, which tells the interface that the flags
    // are a fallback.
    co_return resource_access_to_json(kEverythingAllowed);
  }
  // An absent namespace is the empty text, which the review asks about as "default".
  auto rules = co_await k8s_core::cached_access_rules(s, query.namespace_.value_or(std::string()));
  co_return resource_access_to_json(resource_access_of(rules, query.gvk.group, kind->plural));
}

boost::asio::awaitable<Result<bj::value>> listable(std::shared_ptr<k8s_core::AppState> state, ListableQuery query) {
  auto session = co_await k8s_core::session_for_context(std::move(state), query.context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  std::shared_ptr<k8s_core::ClusterSession> s = std::move(*session);

  // Unlike resource_access, a view without a namespace is judged by the
  // context's own namespace.
  const std::string ns =
      query.namespace_ && !query.namespace_->empty() ? *query.namespace_ : s->default_namespace();
  bj::object out;
  out.reserve(query.gvks.size());
  // Taken from the cache once, at the first kind that resolves: its entry
  // never changes for the session's life, and copying it per kind would cost
  // more than all the matching.
  std::optional<k8s_core::AccessRules> rules;
  for (const k8s_core::Gvk& gvk : query.gvks) {
    std::string key = kind_key(gvk);
    auto kind = co_await s->hub()->resolve_api_resource(gvk);
    if (!kind) {
      out.insert_or_assign(key, true);
      continue;
    }
    // For an unresolvable kind followed by Pod and Deployment, the rules are fetched at Pod and
    // reused for Deployment. If no kind resolves they are never fetched.
    if (!rules) rules = co_await k8s_core::cached_access_rules(s, ns);
    out.insert_or_assign(key, k8s_core::rbac_rule_matches(*rules, "list", gvk.group, kind->plural));
  }
  co_return bj::value(std::move(out));
}

// The names given here are the ones callers send, and the arguments must stand in the order of the
// handler's parameters.
void add_access_commands(CommandTable& table) {
  const std::string module(kPermissionsLogTarget);
  auto app = [] { return state<k8s_core::AppState>("state", "AppState"); };
  table.add(async_command("resource_access", module, &resource_access, app(),
                          record("query", "AccessQuery", &access_query_from_json)));
  table.add(async_command("listable", module, &listable, app(),
                          record("query", "ListableQuery", &listable_query_from_json)));
}

}  // namespace k8s_app
