// Rule matching and the per-session cache of permission rules, without a
// cluster. Rules are written as the API server sends them and read through
// the review's reader, so the table also covers absent and present keys.
#include "k8s_core/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "k8s_core/session.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;

// The status of a review: `rules` is the resourceRules array.
AccessRules rules_of(const std::string& rules, bool incomplete) {
  std::string answer =
      R"({"status":{"resourceRules":)" + rules + R"(,"incomplete":)" + (incomplete ? "true" : "false") + "}}";
  auto doc = platform::json::parse(answer);
  EXPECT_TRUE(doc) << answer;
  auto r = access_rules_from_review(*doc, "team-a");
  EXPECT_TRUE(r) << (r ? "" : r.error().describe());
  return r ? *r : AccessRules{};
}

struct MatchCase {
  const char* name;
  const char* rules;
  bool incomplete;
  const char* verb;
  const char* group;
  const char* resource;
  bool allowed;
};

TEST(RbacRuleMatches, Table) {
  const char* core_pods_list = R"([{"verbs":["list"],"apiGroups":[""],"resources":["pods"]}])";
  const char* wildcard = R"([{"verbs":["*"],"apiGroups":["*"],"resources":["*"]}])";
  const MatchCase cases[] = {
      // Nothing learned: everything allowed.
      {"incomplete, no rules: secrets", "[]", true, "delete", "", "secrets", true},
      {"incomplete, no rules: subresource of another group", "[]", true, "create", "apps", "deployments/scale", true},
      // Incomplete with a rule is decided by the rules alone.
      {"incomplete with a rule: what it grants", core_pods_list, true, "list", "", "pods", true},
      {"incomplete with a rule: what it does not grant", core_pods_list, true, "delete", "", "pods", false},
      {"complete, no rules", "[]", false, "get", "", "pods", false},
      // The core group is the empty text, distinct from every named group.
      {"core rule, core question", core_pods_list, false, "list", "", "pods", true},
      {"core rule, apps deployments", core_pods_list, false, "list", "apps", "deployments", false},
      {"core rule, same plural in apps", core_pods_list, false, "list", "apps", "pods", false},
      {"apps rule, core question", R"([{"verbs":["list"],"apiGroups":["apps"],"resources":["deployments"]}])", false,
       "list", "", "deployments", false},
      {"apps rule, apps question", R"([{"verbs":["list"],"apiGroups":["apps"],"resources":["deployments"]}])", false,
       "list", "apps", "deployments", true},
      // Wildcards, one field at a time and all at once.
      {"all wildcards: core", wildcard, false, "delete", "", "secrets", true},
      {"all wildcards: subresource of a named group", wildcard, false, "create", "apps", "deployments/scale", true},
      {"wildcard verb", R"([{"verbs":["*"],"apiGroups":[""],"resources":["pods"]}])", false, "patch", "", "pods", true},
      {"wildcard group", R"([{"verbs":["get"],"apiGroups":["*"],"resources":["pods"]}])", false, "get", "metrics.k8s.io",
       "pods", true},
      {"wildcard resources cover subresources", R"([{"verbs":["create"],"apiGroups":[""],"resources":["*"]}])", false,
       "create", "", "pods/exec", true},
      {"pods/* is no pattern", R"([{"verbs":["create"],"apiGroups":[""],"resources":["pods/*"]}])", false, "create", "",
       "pods/exec", false},
      {"pods/exec rule", R"([{"verbs":["create"],"apiGroups":[""],"resources":["pods/exec"]}])", false, "create", "",
       "pods/exec", true},
      {"pods rule does not cover pods/exec", R"([{"verbs":["create"],"apiGroups":[""],"resources":["pods"]}])", false,
       "create", "", "pods/exec", false},
      {"pods/exec rule does not cover pods", R"([{"verbs":["create"],"apiGroups":[""],"resources":["pods/exec"]}])",
       false, "create", "", "pods", false},
      {"a verb prefix is no match", R"([{"verbs":["get"],"apiGroups":[""],"resources":["pods"]}])", false, "ge", "",
       "pods", false},
      // Missing lists.
      {"no apiGroups never matches", R"([{"verbs":["*"],"resources":["*"]}])", false, "get", "", "pods", false},
      {"null apiGroups never matches", R"([{"verbs":["*"],"apiGroups":null,"resources":["*"]}])", false, "get", "",
       "pods", false},
      {"no resources: empty list", R"([{"verbs":["*"],"apiGroups":["*"]}])", false, "get", "", "pods", false},
      {"empty verbs", R"([{"verbs":[],"apiGroups":["*"],"resources":["*"]}])", false, "get", "", "pods", false},
      // Resource names are not consulted.
      {"resourceNames ignored",
       R"([{"verbs":["delete"],"apiGroups":[""],"resources":["pods"],"resourceNames":["only-this-one"]}])", false,
       "delete", "", "pods", true},
      // Case matters.
      {"Get is not get", R"([{"verbs":["Get"],"apiGroups":[""],"resources":["pods"]}])", false, "get", "", "pods", false},
      {"Pods is not pods", R"([{"verbs":["get"],"apiGroups":[""],"resources":["Pods"]}])", false, "get", "", "pods",
       false},
      {"Apps is not apps", R"([{"verbs":["get"],"apiGroups":["Apps"],"resources":["deployments"]}])", false, "get",
       "apps", "deployments", false},
      // Every rule is tried, in order, and all three fields must hold in one rule.
      {"a later rule allows",
       R"([{"verbs":["get"],"apiGroups":[""],"resources":["configmaps"]},
           {"verbs":["get"],"apiGroups":[""],"resources":["pods"]}])",
       false, "get", "", "pods", true},
      {"fields from different rules do not combine",
       R"([{"verbs":["delete"],"apiGroups":[""],"resources":["configmaps"]},
           {"verbs":["get"],"apiGroups":[""],"resources":["pods"]}])",
       false, "delete", "", "pods", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRules rules = rules_of(c.rules, c.incomplete);
    EXPECT_EQ(rbac_rule_matches(rules, c.verb, c.group, c.resource), c.allowed);
    // The bound form answers the same.
    EXPECT_EQ(rules_allow(rules, c.group)(c.verb, c.resource), c.allowed);
  }
}

TEST(RbacRuleMatches, ReviewWithoutStatusAllowsNothing) {
  auto doc = platform::json::parse(R"({"kind":"SelfSubjectRulesReview","spec":{"namespace":"team-a"}})");
  ASSERT_TRUE(doc);
  auto rules = access_rules_from_review(*doc, "team-a");
  ASSERT_TRUE(rules);
  for (const char* verb : {"get", "list", "create", "*"}) EXPECT_FALSE(rbac_rule_matches(*rules, verb, "", "pods"));
}

// ---- the cache ----------------------------------------------------------------------

platform::kube::Client unreachable_client() {
  platform::kube::ClientConfig c;
  // The discard port: nothing listens, so every review fails at once.
  c.server = "https://127.0.0.1:9";
  auto client = platform::kube::Client::create(rt::executor(), c);
  EXPECT_TRUE(client) << client.error().describe();
  return *client;
}

std::shared_ptr<ClusterSession> session_with(std::unordered_map<std::string, AccessRules> entries) {
  ClusterSession::Parts parts{
      .cluster_tunnel = std::nullopt,
      .prometheus_tunnel = std::nullopt,
      .context_id = "ctx",
      .client = unreachable_client(),
      .proxy_address = std::nullopt,
      .connect_rules = AccessRules{"default", {}, false},
      .default_namespace = "default",
  };
  auto s = std::make_shared<ClusterSession>(std::move(parts));
  s->access_rules_cache().value = std::move(entries);
  return s;
}

AccessRules ask(const std::shared_ptr<ClusterSession>& s, std::string ns) {
  auto r = rt::block_on(rt::executor(), rt::timeout(std::chrono::seconds(60), cached_access_rules(s, std::move(ns))));
  EXPECT_TRUE(r && *r) << "cached_access_rules did not end";
  return r && *r ? **r : AccessRules{};
}

TEST(CachedAccessRules, KeyedByTheTextAsGivenAndFailedReviewsStay) {
  AccessRules empty_key = rules_of(R"([{"verbs":["get"],"apiGroups":[""],"resources":["pods"]}])", false);
  empty_key.namespace_ = "";
  auto s = session_with({{"", empty_key}});

  {
    orvu_test::LogCapture log;
    // Stored under "": answered from the cache, no review.
    EXPECT_EQ(ask(s, ""), empty_key);
    EXPECT_EQ(log.take().find("SelfSubjectRulesReview"), std::string::npos);
  }
  {
    // "default" is a key of its own, even though "" is reviewed as
    // "default": this one is reviewed, and the failed review stored. The
    // server gives no answer, which fails the review; the cache still
    // answers, allowing everything.
    orvu_test::LogCapture log;
    AccessRules d = ask(s, "default");
    std::string lines = log.take();
    EXPECT_EQ(d, (AccessRules{"default", {}, true}));
    EXPECT_NE(lines.find("WARN k8s_core::permissions: permissions not queryable"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Connection refused"), std::string::npos) << lines;
    EXPECT_NE(lines.find("namespace=default"), std::string::npos) << lines;
  }
  {
    // The failed review's entry stays for the session: no second attempt.
    orvu_test::LogCapture log;
    EXPECT_EQ(ask(s, "default"), (AccessRules{"default", {}, true}));
    EXPECT_EQ(log.take().find("permissions not queryable"), std::string::npos);
  }
  auto guard = s->access_rules_cache().mutex.try_lock();
  ASSERT_TRUE(guard) << "the cache's mutex is still held";
  EXPECT_EQ(s->access_rules_cache().value.size(), 2u);
  EXPECT_EQ(s->access_rules_cache().value.at(""), empty_key);
}

}  // namespace
}  // namespace k8s_core
