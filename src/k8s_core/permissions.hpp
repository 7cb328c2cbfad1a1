#pragma once
// What the current user may do in a namespace, learned once per namespace
// from the API server (a SelfSubjectRulesReview) and matched locally. The
// answers only gate the interface: the API server still authorizes every
// real request, so when the rules cannot be learned everything is allowed.
#include <chrono>
#include <expected>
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
// ("default" when empty; the result keeps the given text). Fails only when
// the server rejects the credentials (HTTP 401): Connect with the catalogue
// text of "conn.unauthenticated" in the current language and an empty
// context, which the caller fills in. Every other failure (another status, a
// transport failure, no answer within kReviewResponseTimeout, an answer that
// is no review) is logged as a warning and gives no rules, incomplete.
boost::asio::awaitable<std::expected<AccessRules, CoreError>> review_access_rules(platform::kube::Client client,
                                                                                  std::string namespace_);

}  // namespace k8s_core
