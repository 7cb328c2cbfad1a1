#include "k8s_core/permissions.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>

#include "k8s_core/session.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

std::unexpected<platform::Error> malformed(std::string what) {
  return platform::fail("kube.malformed", {{"message", what}},
                        "the API server's answer is not a valid SelfSubjectRulesReview: " + what);
}

// A list of texts under `key`: absent or null gives none; anything but an
// array of strings is an error.
platform::Result<std::optional<std::vector<std::string>>> text_list(const bj::object& o, std::string_view key,
                                                                    std::string_view where) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return malformed(fmt::format("{}.{} is not a list", where, key));
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return malformed(fmt::format("{}.{} holds a value that is not a text", where, key));
    out.emplace_back(item.get_string());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

// The list holds the value or the wildcard. Sizes first: most entries differ
// in length from the value, and the wildcard is the one text of size 1.
bool holds(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& e : list) {
    const std::size_t n = e.size();
    if (n == value.size() && std::char_traits<char>::compare(e.data(), value.data(), n) == 0) return true;
    if (n == 1 && e[0] == '*') return true;
  }
  return false;
}

// The text the client gives for one of its failures.
std::string client_error_text(const platform::Error& e) { return e.detail.empty() ? e.describe() : e.detail; }

}  // namespace

platform::Result<AccessRules> access_rules_from_review(const bj::value& review, std::string namespace_) {
  AccessRules rules;
  rules.namespace_ = std::move(namespace_);
  if (!review.is_object()) return malformed("the answer is not an object");
  const bj::value* status = review.get_object().if_contains("status");
  if (!status || status->is_null()) return rules;
  if (!status->is_object()) return malformed("status is not an object");
  const auto& st = status->get_object();
  if (const bj::value* inc = st.if_contains("incomplete"); inc && !inc->is_null()) {
    if (!inc->is_bool()) return malformed("status.incomplete is not a boolean");
    rules.incomplete = inc->get_bool();
  }
  const bj::value* list = st.if_contains("resourceRules");
  if (!list || list->is_null()) return rules;
  if (!list->is_array()) return malformed("status.resourceRules is not a list");
  rules.resource_rules.reserve(list->get_array().size());
  std::size_t index = 0;
  for (const auto& item : list->get_array()) {
    std::string where = fmt::format("status.resourceRules[{}]", index++);
    if (!item.is_object()) return malformed(where + " is not an object");
    const auto& o = item.get_object();
    ResourceRule rule;
    ORVU_TRY(auto verbs, text_list(o, "verbs", where));
    if (!verbs) return malformed(where + ".verbs is missing");
    rule.verbs = std::move(*verbs);
    ORVU_TRY(rule.api_groups, text_list(o, "apiGroups", where));
    ORVU_TRY(rule.resource_names, text_list(o, "resourceNames", where));
    ORVU_TRY(rule.resources, text_list(o, "resources", where));
    rules.resource_rules.push_back(std::move(rule));
  }
  return rules;
}

boost::asio::awaitable<std::expected<AccessRules, CoreError>> review_access_rules(platform::kube::Client client,
                                                                                  std::string namespace_) {
  std::string asked = namespace_.empty() ? std::string("default") : namespace_;
  std::optional<std::chrono::milliseconds> deadline{std::chrono::milliseconds(kReviewResponseTimeout)};
  auto answer = co_await client.self_subject_rules_review(std::move(asked), deadline);
  platform::Result<AccessRules> rules =
      answer ? access_rules_from_review(*answer, namespace_) : platform::Result<AccessRules>(std::unexpected(answer.error()));
  if (rules) co_return std::move(*rules);

  const platform::Error& e = rules.error();
  if (platform::kube::status_code(e) == 401)
    co_return std::unexpected(CoreError{CoreError::Connect{{}, orvu_transport::translate("conn.unauthenticated")}});
  // No answer at all (unreachable, untrusted, no credential): rules that
  // allow everything would present a cluster on which nothing works as
  // usable. Only a server that answered may refuse to list the rules.
  if (!platform::kube::has_server_answer(e))
    co_return std::unexpected(CoreError{CoreError::Connect{{}, client_error_text(e)}});
  LOG_WARN(kPermissionsLogTarget, "SelfSubjectRulesReview not possible", {"error", client_error_text(e)},
           {"namespace", namespace_});
  AccessRules none;
  none.namespace_ = std::move(namespace_);
  none.incomplete = true;
  co_return none;
}

boost::asio::awaitable<AccessRules> cached_access_rules(std::shared_ptr<const ClusterSession> session,
                                                        std::string namespace_) {
  AccessRulesCache& cache = session->access_rules_cache();
  // Held to the end, across the review: a second first question for the
  // namespace waits here and then finds the entry.
  auto guard = co_await cache.mutex.lock();
  if (auto it = cache.value.find(namespace_); it != cache.value.end()) co_return it->second;

  auto reviewed = co_await review_access_rules(session->client(), namespace_);
  AccessRules rules;
  if (reviewed) {
    rules = std::move(*reviewed);
  } else {
    CoreError e = std::move(reviewed).error();
    // The review leaves the context to the caller; the session knows it.
    if (auto* c = std::get_if<CoreError::Connect>(&e.value); c && c->context.empty()) c->context = session->context_id();
    LOG_WARN(kPermissionsLogTarget, "permissions not queryable", {"error", to_text(e)}, {"namespace", namespace_});
    rules.namespace_ = namespace_;
    rules.incomplete = true;
  }
  cache.value.insert_or_assign(std::move(namespace_), rules);
  co_return rules;
}

bool rbac_rule_matches(const AccessRules& rules, std::string_view verb, std::string_view group,
                       std::string_view resource) {
  // Nothing learned (a failed review, or an empty incomplete answer): the
  // API server decides every real request anyway.
  if (rules.incomplete && rules.resource_rules.empty()) return true;
  // Resources first: they set most rules apart, while verbs and API groups
  // repeat across many of them. All three must hold, so the order is free.
  for (const ResourceRule& r : rules.resource_rules) {
    if (!r.resources || !holds(*r.resources, resource)) continue;
    if (!r.api_groups || !holds(*r.api_groups, group)) continue;
    if (!holds(r.verbs, verb)) continue;
    return true;
  }
  return false;
}

}  // namespace k8s_core
