// The access answers computed from rules, the JSON the interface reads, and
// the reading of the two query arguments.
#include "k8s_app/access_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json.hpp"

namespace k8s_app {
namespace {

namespace bj = boost::json;
using k8s_core::AccessRules;

// Turns rule lists into access flags, writes flags and kind keys as text, and reads query
// arguments from JSON, comparing each result with a literal. Rule lists pass through the real
// review parser in rules_of, so the access table starts from JSON instead of hand-built rules,
// while flags spells the expected answer as a bit string. Both query tables work alike: an
// expected value means the input is accepted and equal, nullopt means it is refused with a text
// containing the cause. The tests share no mutable state.
AccessRules rules_of(const std::string& rules, bool incomplete) {
  std::string answer =
      R"({"status":{"resourceRules":)" + rules + R"(,"incomplete":)" + (incomplete ? "true" : "false") + "}}";
  auto doc = platform::json::parse(answer);
  EXPECT_TRUE(doc) << answer;
  auto r = k8s_core::access_rules_from_review(*doc, "team-a");
  EXPECT_TRUE(r) << (r ? "" : r.error().describe());
  // A fatal assertion cannot be used in a function that returns a value, so a failed review is
  // recorded above and empty rules are handed back.
  return r ? *r : AccessRules{};
}

// get list watch create update patch delete exec logs portForward complete
ResourceAccess flags(const char (&bits)[12]) {
  // The parameter's 12 characters are eleven digits and the closing NUL, so a literal with a digit
  // too many or too few does not compile. Any character but '1' reads as false.
  auto b = [&](int i) { return bits[i] == '1'; };
  // Filled by position: "11000001001" sets get, list, exec and complete. Two fields swapped in
  // ResourceAccess would still compile, so this order has to follow the struct.
  return ResourceAccess{b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10)};
}

TEST(ResourceAccessOf, Table) {
  struct Case {
    const char* name;
    const char* rules;
    bool incomplete;
    const char* group;
    const char* plural;
    ResourceAccess expected;
  };
  // Exec and port-forward come from create on their subresource, logs from get on pods/log; get on
  // pods alone leaves logs at 0, and create on pods/exec leaves create at 0. The last digit is the
  // opposite of `incomplete` in each row. An incomplete review without rules opens everything, but
  // one that lists a rule for pods grants just that verb.
  const Case cases[] = {
      {"get and list pods, exec", R"([{"verbs":["get","list"],"apiGroups":[""],"resources":["pods"]},
          {"verbs":["create"],"apiGroups":[""],"resources":["pods/exec"]}])",
       false, "", "pods", flags("11000001001")},
      {"logs alone", R"([{"verbs":["get"],"apiGroups":[""],"resources":["pods/log"]}])", false, "", "pods",
       flags("00000000101")},
      {"port-forward alone", R"([{"verbs":["create"],"apiGroups":[""],"resources":["pods/portforward"]}])", false, "",
       "pods", flags("00000000011")},
      {"incomplete, no rules: everything, not complete", "[]", true, "", "pods", flags("11111111110")},
      {"incomplete with list on pods", R"([{"verbs":["list"],"apiGroups":[""],"resources":["pods"]}])", true, "", "pods",
       flags("01000000000")},
      {"wildcard", R"([{"verbs":["*"],"apiGroups":["*"],"resources":["*"]}])", false, "apps", "deployments",
       flags("11111111111")},
      {"questions use the kind's group", R"([{"verbs":["*"],"apiGroups":[""],"resources":["deployments"]}])", false,
       "apps", "deployments", flags("00000000001")},
      {"subresources follow the plural",
       R"([{"verbs":["create"],"apiGroups":["apps"],"resources":["deployments/exec"]}])", false, "apps", "deployments",
       flags("00000001001")},
  };
  for (const auto& c : cases) {
    // The rows share one assertion line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resource_access_of(rules_of(c.rules, c.incomplete), c.group, c.plural), c.expected);
  }
}

TEST(ResourceAccessJson, ElevenKeysInOrder) {
  // Alternating values make two swapped neighbours visible. The serialized text is compared
  // because equality of JSON objects ignores key order.
  ResourceAccess a = flags("10101010101");
  EXPECT_EQ(bj::serialize(resource_access_to_json(a)),
            R"({"get":true,"list":false,"watch":true,"create":false,"update":true,"patch":false,"delete":true,)"
            R"("exec":false,"logs":true,"portForward":false,"complete":true})");
  // The constant carries complete=false, the same answer as the incomplete review without rules in
  // the table above.
  EXPECT_EQ(bj::serialize(resource_access_to_json(kEverythingAllowed)),
            R"({"get":true,"list":true,"watch":true,"create":true,"update":true,"patch":true,"delete":true,)"
            R"("exec":true,"logs":true,"portForward":true,"complete":false})");
}

TEST(KindKey, GroupVersionKind) {
  // An empty group keeps its slash, so the key still has three parts.
  EXPECT_EQ(kind_key({"", "v1", "Pod"}), "/v1/Pod");
  EXPECT_EQ(kind_key({"apps", "v1", "Deployment"}), "apps/v1/Deployment");
}

TEST(AccessQueryFromJson, Table) {
  struct Case {
    const char* json;
    std::optional<AccessQuery> expected;  // nothing: refused
    const char* cause;                    // part of the refusal's text
  };
  // An absent group reads as the empty one, unknown keys are ignored, and a null namespace gives
  // the same query as an absent one. A null context is refused just like a missing one.
  const Case cases[] = {
      {R"({"context":"c","gvk":{"group":"apps","version":"v1","kind":"Deployment"},"namespace":"team-a"})",
       AccessQuery{"c", {"apps", "v1", "Deployment"}, "team-a"}, ""},
      {R"({"context":"c","gvk":{"version":"v1","kind":"Pod"},"extra":1})", AccessQuery{"c", {"", "v1", "Pod"}, {}}, ""},
      {R"({"context":"c","gvk":{"group":"","version":"v1","kind":"Pod"},"namespace":null})",
       AccessQuery{"c", {"", "v1", "Pod"}, {}}, ""},
      {R"({"context":"c","gvk":{"version":"v1","kind":"Pod"},"namespace":""})", AccessQuery{"c", {"", "v1", "Pod"}, ""},
       ""},
      {R"({"gvk":{"version":"v1","kind":"Pod"}})", std::nullopt, "context"},
      {R"({"context":"c"})", std::nullopt, "gvk"},
      {R"({"context":"c","gvk":{"version":"v1"}})", std::nullopt, "kind"},
      {R"({"context":"c","gvk":"Pod"})", std::nullopt, "gvk"},
      {R"({"context":"c","gvk":{"version":"v1","kind":"Pod"},"namespace":7})", std::nullopt, "namespace"},
      {R"({"context":null,"gvk":{"version":"v1","kind":"Pod"}})", std::nullopt, "context"},
      {R"(["c"])", std::nullopt, "query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = platform::json::parse(c.json);
    ASSERT_TRUE(doc);
    auto q = access_query_from_json(*doc);
    // Checked first and fatally, because the branches below dereference both optionals or read the
    // error, which is valid only when both sides agree.
    ASSERT_EQ(q.has_value(), c.expected.has_value()) << (q ? "" : q.error().describe());
    if (q) {
      EXPECT_EQ(*q, *c.expected);
    } else {
      // Only a fragment is compared, so the wording may change as long as it still names the
      // offending key.
      EXPECT_NE(q.error().describe().find(c.cause), std::string::npos) << q.error().describe();
    }
  }
}

TEST(ListableQueryFromJson, Table) {
  struct Case {
    const char* json;
    std::optional<ListableQuery> expected;
    const char* cause;
  };
  // An empty list is a valid query, while a missing, null or non-array gvks is refused. One bad
  // element refuses the whole list: the valid Pod before the entry without a kind does not save
  // it.
  const Case cases[] = {
      {R"({"context":"c","gvks":[{"version":"v1","kind":"Pod"},{"group":"apps","version":"v1","kind":"Deployment"}],)"
       R"("namespace":"team-a"})",
       ListableQuery{"c", {{"", "v1", "Pod"}, {"apps", "v1", "Deployment"}}, "team-a"}, ""},
      {R"({"context":"c","gvks":[]})", ListableQuery{"c", {}, {}}, ""},
      {R"({"context":"c","gvks":[],"namespace":null})", ListableQuery{"c", {}, {}}, ""},
      {R"({"context":"c"})", std::nullopt, "gvks"},
      {R"({"context":"c","gvks":null})", std::nullopt, "gvks"},
      {R"({"context":"c","gvks":{"version":"v1","kind":"Pod"}})", std::nullopt, "gvks"},
      {R"({"context":"c","gvks":[{"version":"v1","kind":"Pod"},{"version":"v1"}]})", std::nullopt, "kind"},
      {R"({"gvks":[]})", std::nullopt, "context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = platform::json::parse(c.json);
    ASSERT_TRUE(doc);
    auto q = listable_query_from_json(*doc);
    ASSERT_EQ(q.has_value(), c.expected.has_value()) << (q ? "" : q.error().describe());
    if (q) {
      EXPECT_EQ(*q, *c.expected);
    } else {
      EXPECT_NE(q.error().describe().find(c.cause), std::string::npos) << q.error().describe();
    }
  }
}

}  // namespace
}  // namespace k8s_app
