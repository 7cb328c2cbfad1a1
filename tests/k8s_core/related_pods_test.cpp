/*
 * Checks how the pods that belong to an object are found, summed up and ordered. An object's spec
 * is turned into a label selector text, or into nothing when no exact selector can be written.
 * Each pod's JSON is then reduced to a status, reason, ready count and a few fields, and a list of
 * such summaries is sorted worst first and cut to a fixed size. The tests feed these steps
 * separately with small JSON texts or hand-made summaries, so no cluster is needed.
 */
#include "k8s_core/related_pods.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

using orvu_test::parse;

TEST(RelatedPodSelector, Cases) {
  struct Case {
    const char* name;
    // JSON text placed as it is after "spec":, so "null" gives an object whose spec is null.
    const char* spec;
    // Empty when no selector may be used. That differs from an empty text, which Kubernetes would
    // take as matching every pod.
    std::optional<std::string> selector;
  };
  // A selector that cannot be expressed completely is refused as a whole. Dropping the
  // matchExpressions or the numeric label and keeping "app=web" would select more pods than the
  // object does. An empty matchExpressions list adds no condition, so matchLabels still counts
  // beside it. Keys are ordered by byte value: "B" (0x42) comes before "a" (0x61) and "b" (0x62).
  const Case cases[] = {
      {"matchLabels sorted by bytes", R"({"selector":{"matchLabels":{"tier":"front","app":"web"}}})", "app=web,tier=front"},
      {"a Service's map", R"({"selector":{"app":"web"}})", "app=web"},
      {"no selector", R"({"ports":[]})", std::nullopt},
      {"no spec", "null", std::nullopt},
      {"matchLabels with non-empty matchExpressions",
       R"({"selector":{"matchLabels":{"app":"web"},"matchExpressions":[{"key":"a","operator":"Exists"}]}})", std::nullopt},
      {"empty matchExpressions beside matchLabels",
       R"({"selector":{"matchLabels":{"app":"web"},"matchExpressions":[]}})", "app=web"},
      {"only an empty matchExpressions", R"({"selector":{"matchExpressions":[]}})", std::nullopt},
      {"a numeric value", R"({"selector":{"matchLabels":{"app":"web","replicas":3}}})", std::nullopt},
      {"an empty map", R"({"selector":{"matchLabels":{}}})", std::nullopt},
      {"an empty selector", R"({"selector":{}})", std::nullopt},
      {"labels that are not a map", R"({"selector":{"matchLabels":["app"]}})", std::nullopt},
      {"a selector that is text", R"({"selector":"app=web"})", std::nullopt},
      {"byte order, not case-folded", R"({"selector":{"b":"1","B":"2","a.b/c":"3"}})", "B=2,a.b/c=3,b=1"},
  };
  for (const auto& c : cases) {
    const bj::value object = parse(std::string(R"({"kind":"X","spec":)") + c.spec + "}");
    EXPECT_EQ(related_pod_selector(object), c.selector) << c.name;
  }
}

// A pod with the given phase and container statuses (JSON texts).
bj::value pod(std::string_view name, std::string_view status) {
  // The texts are joined without escaping, so name must need none and status must be valid JSON.
  // The creation time carries a +02:00 offset to make the conversion to UTC visible in the
  // summary.
  return parse(std::string(R"({"metadata":{"name":")") + std::string(name) +
               R"(","namespace":"shop","creationTimestamp":"2024-05-01T14:00:00+02:00"},"spec":{"nodeName":"n1"},"status":)" +
               std::string(status) + "}");
}

TEST(RelatedPodSummary, StatusRules) {
  struct Case {
    const char* name;
    const char* status;  // the pod's status
    const char* expected;
    // The reason is passed on even when the status is "ok", as the first case shows with a reason
    // of the pod itself.
    std::optional<std::string> reason;
    // Ready containers over all container statuses; one without a "ready" field counts only in the
    // total.
    const char* ready;
  };
  // An error reason outweighs the phase: a Running pod in CrashLoopBackOff is "error", and so is a
  // pod with no phase but UnexpectedAdmissionError. ContainerCreating is no error reason, so that
  // pod stays at "warning". A Running pod is "ok" only if it has containers and all are ready,
  // while Succeeded is "ok" even at 0/1. The reason comes from the first container that is
  // waiting, and init containers affect neither reason nor count.
  const Case cases[] = {
      {"running, all ready, with a pod reason",
       R"({"phase":"Running","reason":"Whatever","containerStatuses":[{"ready":true},{"ready":true}]})", "ok",
       "Whatever", "2/2"},
      {"running, one unready, no reason", R"({"phase":"Running","containerStatuses":[{"ready":true},{"ready":false}]})",
       "warning", std::nullopt, "1/2"},
      {"running, crash loop",
       R"({"phase":"Running","containerStatuses":[{"ready":true},{"ready":false,"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]})",
       "error", "CrashLoopBackOff", "1/2"},
      {"pending, image pull error",
       R"({"phase":"Pending","containerStatuses":[{"ready":false,"state":{"waiting":{"reason":"ErrImagePull"}}}]})",
       "error", "ErrImagePull", "0/1"},
      {"pending, creating",
       R"({"phase":"Pending","containerStatuses":[{"ready":false,"state":{"waiting":{"reason":"ContainerCreating"}}}]})",
       "warning", "ContainerCreating", "0/1"},
      {"succeeded", R"({"phase":"Succeeded","containerStatuses":[{"ready":false}]})", "ok", std::nullopt, "0/1"},
      {"failed", R"({"phase":"Failed","reason":"Evicted"})", "error", "Evicted", "0/0"},
      {"running without containers", R"({"phase":"Running"})", "warning", std::nullopt, "0/0"},
      {"phase Unknown", R"({"phase":"Unknown"})", "unknown", std::nullopt, "0/0"},
      {"no status at all", "null", "unknown", std::nullopt, "0/0"},
      {"no phase but an error reason", R"({"reason":"UnexpectedAdmissionError"})", "error",
       "UnexpectedAdmissionError", "0/0"},
      {"case matters", R"({"phase":"running","reason":"backoff"})", "unknown", "backoff", "0/0"},
      {"the first waiting reason, not the first status",
       R"({"phase":"Pending","containerStatuses":[{"ready":false,"state":{"running":{}}},)"
       R"({"ready":false,"state":{"waiting":{"reason":"ImagePullBackOff"}}},{"state":{"waiting":{"reason":"Later"}}}]})",
       "error", "ImagePullBackOff", "0/3"},
      {"init containers do not count",
       R"({"phase":"Running","initContainerStatuses":[{"ready":false,"state":{"waiting":{"reason":"CrashLoopBackOff"}}}],)"
       R"("containerStatuses":[{"ready":true}]})",
       "ok", std::nullopt, "1/1"},
  };
  for (const auto& c : cases) {
    const auto r = summarize_related_pod(pod("p", c.status));
    EXPECT_EQ(r.status, c.expected) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.ready, c.ready) << c.name;
  }
}

TEST(RelatedPodSummary, FieldsAndKeyOrder) {
  // Restarts are summed over the containers: 2 + 3 = 5.
  const auto r = summarize_related_pod(
      pod("web-1", R"({"phase":"Running","containerStatuses":[{"ready":true,"restartCount":2},{"ready":true,"restartCount":3}]})"));
  // Comparing the serialised text also fixes the order of the keys, which a comparison of JSON
  // objects would not.
  EXPECT_EQ(bj::serialize(to_json(r)),
            R"({"name":"web-1","namespace":"shop","status":"ok","reason":null,"ready":"2/2","restarts":5,)"
            R"("node":"n1","createdAt":"2024-05-01T12:00:00Z"})");
  // An object without metadata or status still gives a full summary: texts become empty, while
  // node and creation time become null.
  const auto bare = summarize_related_pod(parse("{}"));
  EXPECT_EQ(bj::serialize(to_json(bare)),
            R"({"name":"","namespace":"","status":"unknown","reason":null,"ready":"0/0","restarts":0,)"
            R"("node":null,"createdAt":null})");
}

TEST(RelatedPodRanking, WorstFirstThenNameAndCappedAtFifty) {
  std::vector<RelatedPod> pods;
  const char* statuses[] = {"ok", "warning", "error", "unknown", "odd"};
  // Sixty pods with five statuses in turn give twelve of each. The names run down from pod-100 to
  // pod-41, so the input is not already in name order.
  for (int i = 0; i < 60; ++i) {
    RelatedPod p;
    p.name = "pod-" + std::to_string(100 - i);
    p.status = statuses[i % 5];
    pods.push_back(p);
  }
  rank_related_pods(pods);
  // Asserted before the loops, which index up to 49. Twelve errors, warnings and unknowns fill 36
  // places, so 14 of the 24 remaining pods are kept.
  ASSERT_EQ(pods.size(), kMaxRelatedPods);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(pods[i].status, "error") << i;
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(pods[i].status, "warning") << i;
  for (std::size_t i = 24; i < 36; ++i) EXPECT_EQ(pods[i].status, "unknown") << i;
  // "ok" and other texts share the last place, by name.
  for (std::size_t i = 36; i < 50; ++i) EXPECT_TRUE(pods[i].status == "ok" || pods[i].status == "odd") << i;
  // Names are compared only between neighbours of equal status, since the order by name starts
  // again with each rank.
  for (std::size_t i = 1; i < pods.size(); ++i)
    if (pods[i - 1].status == pods[i].status) {
      EXPECT_LT(pods[i - 1].name, pods[i].name);
    }
  // The errors sit at i = 2, 7, ..., 57, so their names run from pod-98 down to pod-43, and the
  // smallest comes first.
  EXPECT_EQ(pods[0].name, "pod-43");
}

}  // namespace
}  // namespace k8s_core
