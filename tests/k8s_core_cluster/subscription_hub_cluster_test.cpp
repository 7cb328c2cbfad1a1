// The subscription hub against the local test cluster (a real kube-apiserver):
// ORVU_TEST_CLUSTER names the directory that tests/cluster/up wrote. Without
// it the tests are skipped, except in CI (CI=true), where they fail. The
// hub's 60/30/90 s timings run scaled down; the exact 90 s boundary uses a
// hand-moved clock.
#include <gtest/gtest.h>

#include "support/cluster_env.hpp"
#include "support/eventually.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "k8s_core/subscription_hub.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/log.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace kube = platform::kube;
namespace rt = platform::runtime;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvu_test::cluster;

// kubectl as admin, never a failure of the test by itself.
std::string kubectl(const std::string& args) { return cluster()->try_kubectl(args).out; }

kube::Client admin_client() {
  auto cl = kube::Client::create(rt::executor(), cluster()->config("admin"));
  if (!cl) throw std::runtime_error(cl.error().describe());
  return *cl;
}

struct Namespace {
  std::string name;
  explicit Namespace(const std::string& prefix) : name(orvu_test::unique_name(prefix)) { kubectl("create namespace " + name); }
  ~Namespace() { kubectl("delete namespace --wait=false " + name); }
  void secret(const std::string& n) { kubectl("create secret generic " + n + " -n " + name + " --from-literal=a=b"); }
};

template <class T>
std::optional<T> wait_for(rt::Task<T> task, rt::Duration d) {
  auto r = rt::block_on(rt::executor(), rt::timeout(d, std::move(task)));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

using Acquired = std::expected<SubscriptionHandle, CoreError>;
Acquired acquire(SubscriptionHub& hub, Gvk gvk, Scope scope) {
  auto r = wait_for(hub.acquire_subscription(std::move(gvk), std::move(scope)), 30s);
  if (!r) throw std::runtime_error("acquire did not finish");
  return std::move(*r);
}

std::string text_of(const CoreError& e) { return to_text(e, orvu_transport::Language::English); }

const Gvk kSecret{"", "v1", "Secret"};

// Captures the records of the hub's target while alive.
struct LogCapture {
  LogCapture() {
    platform::log::install(platform::log::parse_filter_lenient("off,k8s_core::subscription=debug"), false);
    testing::internal::CaptureStdout();
  }
  std::string take() {
    auto s = testing::internal::GetCapturedStdout();
    platform::log::install(platform::log::parse_filter_lenient("off"), false);
    return s;
  }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until `pred` holds, at most `d`.
template <class F>
bool eventually(F pred, rt::Duration d = 15s) {
  return orvu_test::eventually(pred, d, 10ms);
}

// The timings of a test: the watchdog never runs unless a test starts it.
HubTiming scaled(std::chrono::milliseconds grace) {
  HubTiming t;
  t.grace = grace;
  t.watchdog_interval = 1h;
  return t;
}

TEST(SubscriptionHubCluster, LeasesCountFromOneAndOneWatchServesEveryHolderOfAKey) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  ns.secret("one");
  auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), scaled(60s));
  LogCapture log;
  auto a = acquire(*hub, kSecret, Scope::in(ns.name));
  ASSERT_TRUE(a) << text_of(a.error());
  EXPECT_EQ(a->lease, 1u);
  EXPECT_EQ(a->outcome, SubscriptionHandle::Outcome::Started);
  // Wait for the first list so that the second holder sees the same rows.
  ASSERT_TRUE(eventually([&] { return hub->find_watcher(kSecret, Scope::in(ns.name))->status == SubStatus::ready(); }));
  auto b = acquire(*hub, kSecret, Scope::in(ns.name));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lease, 2u);
  EXPECT_EQ(b->outcome, SubscriptionHandle::Outcome::Joined);
  EXPECT_EQ(b->status, SubStatus::ready());
  ASSERT_EQ(b->rows.size(), 1u);
  EXPECT_EQ(b->rows[0]->name, "one");
  EXPECT_EQ(hub->watcher_count(), 1u);
  // Another key takes the next number of the same counter.
  auto c = acquire(*hub, Gvk{"", "v1", "ConfigMap"}, Scope::in(ns.name));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lease, 3u);
  EXPECT_EQ(hub->watcher_count(), 2u);

  // One change reaches both holders as the same shared batch. The first
  // holder may still get the batch of the first list before it.
  ns.secret("two");
  auto next_with = [](rt::broadcast::Receiver<RowBatch>& rx, const std::string& name) -> RowBatch {
    for (int i = 0; i < 5; ++i) {
      auto r = wait_for(rx.recv(), 10s);
      if (!r || !*r) return nullptr;
      for (const auto& e : (**r)->events())
        if (auto* ap = std::get_if<RowApplied>(&e); ap && ap->row.name == name) return **r;
    }
    return nullptr;
  };
  RowBatch got_a = next_with(a->events, "two");
  RowBatch got_b = next_with(b->events, "two");
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a.get(), got_b.get());
  auto rows = hub->subscription_rows(kSecret, Scope::in(ns.name));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  const std::string text = log.take();
  const std::string key = "key=ctx-a/core/v1/Secret @" + ns.name;
  EXPECT_EQ(count_of(text, "watcher started"), 2u) << text;
  // The first holder takes the status as it is when it registers: the new
  // watch's first list may already have completed on a busy machine.
  EXPECT_TRUE(text.find(key + " outcome=Started refcount=1 status=Loading") != std::string::npos ||
              text.find(key + " outcome=Started refcount=1 status=Ready") != std::string::npos)
      << text;
  EXPECT_NE(text.find(key + " outcome=Joined refcount=2 status=Ready"), std::string::npos) << text;
  for (auto l : {a->lease, b->lease, c->lease}) hub->release_lease(l);
}

TEST(SubscriptionHubCluster, GraceKeepsTheWatchAndAfterItAStoppedWatchIsReplaced) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  ns.secret("s1");
  auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), scaled(1500ms));
  const Scope scope = Scope::in(ns.name);
  LogCapture log;
  auto a = acquire(*hub, kSecret, scope);
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return hub->find_watcher(kSecret, scope)->status == SubStatus::ready(); }));

  // Released and acquired again within the grace period: the same running watch.
  hub->release_lease(a->lease);
  hub->release_lease(a->lease);  // twice: only a debug record
  EXPECT_EQ(hub->lease_count(), 0u);
  auto b = acquire(*hub, kSecret, scope);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lease, 2u);
  EXPECT_EQ(b->outcome, SubscriptionHandle::Outcome::Started);  // the count had fallen to 0
  EXPECT_EQ(b->status, SubStatus::ready());
  EXPECT_EQ(b->rows.size(), 1u);

  // Released again and left past the grace period: the watch is stopped but
  // stays, frozen, until the watchdog's next pass.
  hub->release_lease(b->lease);
  ASSERT_TRUE(eventually([&] { return hub->find_watcher(kSecret, scope)->stopped; }));
  ns.secret("s2");  // a stopped watch does not see it
  std::this_thread::sleep_for(1s);
  auto frozen = hub->subscription_rows(kSecret, scope);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->size(), 1u);

  // An acquire now starts a new watch (loading, then both objects).
  auto c = acquire(*hub, kSecret, scope);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome, SubscriptionHandle::Outcome::Started);
  EXPECT_EQ(c->status, SubStatus::loading());
  EXPECT_FALSE(hub->find_watcher(kSecret, scope)->stopped);
  ASSERT_TRUE(eventually([&] { return hub->subscription_rows(kSecret, scope)->size() == 2u; }));
  hub->release_lease(c->lease);
  const std::string text = log.take();
  EXPECT_EQ(count_of(text, "grace period cancelled, watcher stays"), 1u) << text;
  EXPECT_EQ(count_of(text, "release for an unknown lease lease=lease-1"), 1u) << text;
  EXPECT_EQ(count_of(text, "watcher torn down after the grace period"), 1u) << text;
  EXPECT_EQ(count_of(text, "watcher started"), 2u) << text;
}

TEST(SubscriptionHubCluster, SilenceOfExactlyTheLimitKeepsTheLeaseAndLongerLosesIt) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);  // nanoseconds
  const auto base = HubClock::now();
  HubTiming t = scaled(200ms);
  t.clock = [offset, base] { return base + std::chrono::nanoseconds(offset->load()); };
  auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), t);
  LogCapture log;
  auto a = acquire(*hub, kSecret, Scope::in(ns.name));
  ASSERT_TRUE(a);
  *offset = std::chrono::nanoseconds(90s).count();
  hub->watchdog_pass();
  EXPECT_TRUE(hub->renew_lease(a->lease));  // seen exactly 90 s ago: kept, and renewed now
  *offset = std::chrono::nanoseconds(180s).count();
  hub->watchdog_pass();
  EXPECT_TRUE(hub->renew_lease(a->lease));
  *offset = std::chrono::nanoseconds(270s + 1ns).count();
  hub->watchdog_pass();
  EXPECT_FALSE(hub->renew_lease(a->lease));
  EXPECT_EQ(hub->lease_count(), 0u);
  // Its watch goes through the grace period and the next pass removes it.
  EXPECT_EQ(hub->watcher_count(), 1u);
  ASSERT_TRUE(eventually([&] { return hub->find_watcher(kSecret, Scope::in(ns.name))->stopped; }));
  hub->watchdog_pass();
  EXPECT_EQ(hub->watcher_count(), 0u);
  EXPECT_TRUE(hub->idle());
  EXPECT_FALSE(hub->subscription_rows(kSecret, Scope::in(ns.name)));
  const std::string text = log.take();
  EXPECT_EQ(count_of(text, "holder went silent, lease reclaimed lease=lease-1"), 1u) << text;
  EXPECT_EQ(count_of(text, "subscription torn down"), 1u) << text;
}

TEST(SubscriptionHubCluster, AHolderlessWatchInItsGracePeriodSurvivesAPass) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), scaled(60s));
  auto a = acquire(*hub, kSecret, Scope::in(ns.name));
  ASSERT_TRUE(a);
  hub->release_lease(a->lease);
  hub->watchdog_pass();
  EXPECT_EQ(hub->watcher_count(), 1u);
  EXPECT_FALSE(hub->find_watcher(kSecret, Scope::in(ns.name))->stopped);
  EXPECT_TRUE(hub->subscription_rows(kSecret, Scope::in(ns.name)));
}

TEST(SubscriptionHubCluster, DiscoveryErrorsUseNoLeaseAndAreNotCached) {
  REQUIRE_CLUSTER();
  auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), scaled(60s));
  struct Case {
    Gvk gvk;
    bool not_found;  // 404: the group version is not served
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{"nothing.example.com", "v1", "Thing"}, true, "Resource kind Thing (nothing.example.com/v1) not found: "},
      {{"", "v1", "NoSuchKind"}, false, "Could not look up NoSuchKind (v1): "},
      {{"apps", "v1", "deployment"}, false, "Could not look up deployment (apps/v1): "},  // case matters
  };
  for (const auto& c : cases) {
    auto r = acquire(*hub, c.gvk, Scope::all());
    ASSERT_FALSE(r) << c.gvk.kind;
    EXPECT_EQ(r.error().is<CoreError::Discovery>(), c.not_found) << c.gvk.kind;
    EXPECT_EQ(text_of(r.error()).rfind(c.prefix, 0), 0u) << text_of(r.error());
    EXPECT_GT(text_of(r.error()).size(), c.prefix.size()) << "the client's text follows";
  }
  EXPECT_EQ(hub->lease_count(), 0u);
  EXPECT_EQ(hub->watcher_count(), 0u);
  // Sub-resources are skipped: pods/status has the kind Pod too.
  auto pod = wait_for(hub->resolve_api_resource(Gvk{"", "v1", "Pod"}), 20s);
  ASSERT_TRUE(pod && *pod);
  EXPECT_EQ((*pod)->plural, "pods");
  EXPECT_TRUE((*pod)->namespaced);
  auto node = wait_for(hub->resolve_api_resource(Gvk{"", "v1", "Node"}), 20s);
  ASSERT_TRUE(node && *node);
  EXPECT_FALSE((*node)->namespaced);
  auto dep = wait_for(hub->resolve_api_resource(Gvk{"apps", "v1", "Deployment"}), 20s);
  ASSERT_TRUE(dep && *dep);
  EXPECT_EQ((*dep)->api_version, "apps/v1");
  EXPECT_EQ((*dep)->plural, "deployments");
  // The first lease after the failures is still 1.
  auto ok = acquire(*hub, kSecret, Scope::in("default"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lease, 1u);
  hub->release_lease(ok->lease);
}

TEST(SubscriptionHubCluster, TwoContextsHoldTheirOwnLeaseOne) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  auto a = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), scaled(60s));
  auto b = SubscriptionHub::create("ctx-b", admin_client(), rt::executor(), scaled(60s));
  auto la = acquire(*a, kSecret, Scope::in(ns.name));
  auto lb = acquire(*b, kSecret, Scope::in(ns.name));
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->lease, 1u);
  EXPECT_EQ(lb->lease, 1u);
  a->release_lease(1);
  EXPECT_FALSE(a->renew_lease(1));
  EXPECT_TRUE(b->renew_lease(1));
  b->release_lease(1);
}

TEST(SubscriptionHubCluster, AGoneSessionsHubIsFreedOnceItsLeasesAndGraceRanOut) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-hub");
  HubTiming t;
  t.grace = 200ms;
  t.watchdog_interval = 100ms;
  t.silence_limit = 300ms;
  std::weak_ptr<SubscriptionHub> weak;
  rt::AbortHandle watchdog;
  {
    auto session = std::make_shared<int>(0);  // stands for the session that owns the hub
    auto hub = SubscriptionHub::create("ctx-a", admin_client(), rt::executor(), t);
    weak = hub;
    watchdog = start_lease_watchdog(rt::executor(), hub, session);
    auto a = acquire(*hub, kSecret, Scope::in(ns.name));
    ASSERT_TRUE(a);
    // While the session lives, an empty hub keeps its watchdog.
    hub->release_lease(a->lease);
    ASSERT_TRUE(eventually([&] { return hub->idle(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(watchdog.is_finished());
    auto b = acquire(*hub, kSecret, Scope::in(ns.name));  // a holder that never renews
    ASSERT_TRUE(b);
    // The handle's receivers go with this scope, as a pump's would.
  }
  // The session is gone: the lease is reclaimed, the grace runs out, the
  // watcher goes, the watchdog ends and with it the last reference.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10s));
  // The task drops its reference as its frame goes, a moment before it
  // counts as finished.
  EXPECT_TRUE(eventually([&] { return watchdog.is_finished(); }, 5s));
}

class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
const auto* const kRuntimeShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
}  // namespace k8s_core
