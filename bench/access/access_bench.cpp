// Access questions answered from the cached permission rules.
//  1. rbac_rule_matches against 200 rules, for a question no rule allows (the
//     whole list is scanned). Target: at most 5 µs per question.
//  2. A warm "listable" (session registered, every kind resolved, the
//     namespace reviewed) for 300 kinds against 200 rules, measured inside
//     the runtime as the command body runs. Target: at most 2 ms per call.
//
// The API server of part 2 is a loopback stand-in that speaks the discovery
// and review wire formats: the local test cluster cannot serve 300 kinds on
// these shared machines (a few hundred CRDs stall its API server for
// minutes). It only answers the warm-up; the benchmark fails if a measured
// call reaches it.
#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "k8s_app/access_commands.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/http_test_server.hpp"
#include "platform/runtime.hpp"
#include "support/session_parts.hpp"

namespace bj = boost::json;
namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRules = 200;
constexpr int kCoreKinds = 20;
constexpr int kGroupKinds = 280;  // with the core kinds: 300
constexpr int kQuestions = 200'000;
constexpr double kMatchTargetUs = 5.0;
constexpr int kListableCalls = 300;
constexpr double kListableTargetMs = 2.0;
constexpr const char* kGroup = "bench.orvu.test";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string group_plural(int i) { return fmt::format("kind{:03d}s", i); }
std::string group_kind(int i) { return fmt::format("Kind{:03d}", i); }
std::string core_plural(int i) { return fmt::format("corekind{:02d}s", i); }
std::string core_kind(int i) { return fmt::format("CoreKind{:02d}", i); }

// The rules of a user with read rights on the last 200 kinds of the group,
// one RBAC rule per kind, in the server's shape. A question about any other
// kind scans all of them.
bj::value review_answer() {
  bj::array rules;
  for (int i = 0; i < kRules; ++i) {
    rules.push_back(bj::object{{"verbs", bj::array{"get", "list", "watch"}},
                               {"apiGroups", bj::array{kGroup}},
                               {"resources", bj::array{bj::string(group_plural(kGroupKinds - kRules + i))}}});
  }
  return bj::object{{"kind", "SelfSubjectRulesReview"},
                    {"apiVersion", "authorization.k8s.io/v1"},
                    {"status", {{"resourceRules", std::move(rules)}, {"incomplete", false}}}};
}

bj::value resource_list(const std::string& group_version, int count, std::string (*plural)(int),
                        std::string (*kind)(int)) {
  bj::array resources;
  for (int i = 0; i < count; ++i) {
    resources.push_back(bj::object{{"name", bj::string(plural(i))},
                                   {"namespaced", true},
                                   {"kind", bj::string(kind(i))},
                                   {"verbs", bj::array{"get", "list", "watch", "create", "delete"}}});
    resources.push_back(bj::object{{"name", bj::string(plural(i) + "/status")},
                                   {"namespaced", true},
                                   {"kind", bj::string(kind(i))},
                                   {"verbs", bj::array{"get", "patch"}}});
  }
  return bj::object{{"kind", "APIResourceList"},
                    {"apiVersion", "v1"},
                    {"groupVersion", group_version},
                    {"resources", std::move(resources)}};
}

int matching() {
  auto answer = review_answer();
  auto rules = k8s_core::access_rules_from_review(answer, "bench");
  if (!rules || rules->resource_rules.size() != kRules) return 1;
  std::vector<double> per_question;
  std::size_t allowed = 0;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (int i = 0; i < kQuestions; ++i) allowed += k8s_core::rbac_rule_matches(*rules, "list", kGroup, "kind000s");
    per_question.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / kQuestions);
  }
  double us = median(per_question);
  std::printf("rbac_rule_matches, %d rules, no rule allows: %.3f us per question (target <= %.0f us) %s\n", kRules, us,
              kMatchTargetUs, allowed == 0 ? "" : "WRONG ANSWER");
  return us <= kMatchTargetUs && allowed == 0 ? 0 : 1;
}

rt::Task<std::vector<double>> time_calls(std::shared_ptr<k8s_core::AppState> state, k8s_app::ListableQuery query,
                                         int calls, std::shared_ptr<std::size_t> unlistable) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    auto r = co_await k8s_app::listable(state, query);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!r || !r->is_object() || r->as_object().size() != query.gvks.size()) co_return std::vector<double>{};
    *unlistable = 0;
    for (const auto& kv : r->as_object()) *unlistable += kv.value() == false;
  }
  co_return ms;
}

int warm_listable() {
  const std::string review = bj::serialize(review_answer());
  const std::string core = bj::serialize(resource_list("v1", kCoreKinds, core_plural, core_kind));
  const std::string group =
      bj::serialize(resource_list(std::string(kGroup) + "/v1", kGroupKinds, group_plural, group_kind));
  std::atomic<int> requests{0};
  test_http::Server server([&](test_http::ServerConn& c) {
    while (auto req = c.read()) {
      ++requests;
      std::string target(req->target());
      const std::string* body = target == "/api/v1"                                   ? &core
                                : target == "/apis/" + std::string(kGroup) + "/v1"    ? &group
                                : target.find("selfsubjectrulesreviews") != std::string::npos ? &review
                                                                                            : nullptr;
      if (!c.write(body ? test_http::response(200, *body, "Content-Type: application/json\r\n")
                        : test_http::response(404, R"({"kind":"Status","code":404})",
                                              "Content-Type: application/json\r\n")))
        return;
    }
  });

  platform::kube::ClientConfig config;
  config.server = server.url();
  auto client = platform::kube::Client::create(rt::executor(), config);
  if (!client) return 1;
  const std::string id = "bench-context";
  auto parts = orvu_bench::session_parts(id, *client, "bench");
  parts.hub = k8s_core::SubscriptionHub::create(id, *client, rt::executor());
  auto state = orvu_bench::state_with_session(std::move(parts));

  k8s_app::ListableQuery query;
  query.context = id;
  for (int i = 0; i < kCoreKinds; ++i) query.gvks.push_back({"", "v1", core_kind(i)});
  for (int i = 0; i < kGroupKinds; ++i) query.gvks.push_back({kGroup, "v1", group_kind(i)});

  auto unlistable = std::make_shared<std::size_t>(0);
  auto warm = rt::block_on(rt::executor(), time_calls(state, query, 1, unlistable));
  if (!warm || warm->empty()) {
    std::printf("warm-up failed\n");
    return 1;
  }
  const int warm_requests = requests.load();
  auto timed = rt::block_on(rt::executor(), time_calls(state, query, kListableCalls, unlistable));
  if (!timed || timed->empty()) {
    std::printf("a measured call failed\n");
    return 1;
  }
  const bool cold = requests.load() != warm_requests;
  // 20 core kinds and the first 80 of the group are not granted.
  const bool right = *unlistable == static_cast<std::size_t>(kCoreKinds + kGroupKinds - kRules);
  double ms = median(*timed);
  std::printf("warm listable, %zu kinds, %d rules: %.3f ms per call (target <= %.0f ms)%s%s\n", query.gvks.size(),
              kRules, ms, kListableTargetMs, cold ? " REACHED THE SERVER" : "", right ? "" : " WRONG ANSWER");
  return ms <= kListableTargetMs && !cold && right ? 0 : 1;
}

}  // namespace

int main() {
  int failed = matching();
  failed |= warm_listable();
  return failed;
}
