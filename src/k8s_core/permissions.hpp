#pragma once
// What the current user may do in a namespace, learned once per namespace
// from the API server (a SelfSubjectRulesReview) and matched locally. The
// answers only gate the interface: the API server still authorizes every
// real request, so when the rules cannot be learned everything is allowed.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_core/core_error.hpp"
#include "platform/error.hpp"
#include "platform/kube/client.hpp"

namespace k8s_core {

class ClusterSession;

inline constexpr std::string_view kPermissionsLogTarget = "k8s_core::permissions";

// The review's HTTP exchange (not a credential plugin's login before it) gets
// this long. A connect holds the application-wide connect lock across the
// review, so an API server that accepts the request and never answers must
// not hold every other connect for ever; a healthy server answers a review in
// milliseconds.
inline constexpr std::chrono::seconds kReviewResponseTimeout{30};

// One rule of a review's resourceRules, as the server sent it.
struct ResourceRule {
  std::vector<std::string> verbs;
  std::optional<std::vector<std::string>> api_groups;      // absent: the rule never matches
  std::optional<std::vector<std::string>> resource_names;  // kept, never consulted
  std::optional<std::vector<std::string>> resources;       // absent: no resources
  bool operator==(const ResourceRule&) const = default;
};

// The outcome of one review; a plain value, copied freely.
struct AccessRules {
  std::string namespace_;  // as the caller passed it (may be empty)
  std::vector<ResourceRule> resource_rules;  // in the server's order
  bool incomplete = false;  // the server's flag; also set when no review could be made
  bool operator==(const AccessRules&) const = default;
};

// Reads a SelfSubjectRulesReview answer: with a status, its resourceRules and
// incomplete flag; without one, no rules and complete. nonResourceRules and
// evaluationError are dropped. A document of another shape is an error
// ("kube.malformed") naming what is wrong.
platform::Result<AccessRules> access_rules_from_review(const boost::json::value& review, std::string namespace_);

// Asks the API server which rules apply to the client's user in `namespace_`
// ("default" when empty; the result keeps the given text). Fails, with
// Connect and an empty context that the caller fills in, when the server
// rejects the credentials (HTTP 401; the catalogue text of
// "conn.unauthenticated" in the current language) and when no answer came at
// all (the client's text: refused, unresolvable, TLS, proxy, no answer
// within kReviewResponseTimeout, no credential from the exec plugin or token
// file). Every other failure (another status such as 403, an answer that is
// no review) is logged as a warning and gives no rules, incomplete.
boost::asio::awaitable<std::expected<AccessRules, CoreError>> review_access_rules(platform::kube::Client client,
                                                                                  std::string namespace_);

// The rules of `namespace_` for the session's user, from the session's cache;
// the first question for a namespace text reviews it and stores the answer
// for the rest of the session (no expiry, no refresh). The key is the text as
// given: "" is its own entry (reviewed as "default"). The cache's mutex is
// held across the review, so simultaneous first questions send one review
// and the others read its entry. Never fails: a review that fails (401, or
// no answer) is logged as "permissions not queryable" and stored as
// incomplete without rules, which allows everything.
boost::asio::awaitable<AccessRules> cached_access_rules(std::shared_ptr<const ClusterSession> session,
                                                        std::string namespace_);

// True when the rules allow `verb` on `resource` ("pods", "pods/exec") of the
// API group `group` ("" for the core group). Incomplete rules without any
// rule allow everything; otherwise the first rule whose verbs, API groups
// and resources each hold the value or "*" allows. Exact, case-sensitive
// comparison: "pods/*" does not cover "pods/exec". Resource names are not
// consulted, and a rule without apiGroups never matches.
bool rbac_rule_matches(const AccessRules& rules, std::string_view verb, std::string_view group,
                       std::string_view resource);

// rbac_rule_matches with the rules and the API group bound once, for the
// several questions asked about one kind. Keeps a reference to `rules`.
class RulesAllow {
 public:
  RulesAllow(const AccessRules& rules, std::string_view group) : rules_(&rules), group_(group) {}
  bool operator()(std::string_view verb, std::string_view resource) const {
    return rbac_rule_matches(*rules_, verb, group_, resource);
  }

 private:
  const AccessRules* rules_;
  std::string group_;
};

inline RulesAllow rules_allow(const AccessRules& rules, std::string_view group) { return RulesAllow(rules, group); }

}  // namespace k8s_core
