// The Kubernetes client against the local test cluster (a real
// kube-apiserver): ORVU_TEST_CLUSTER names the directory that
// tests/cluster/up wrote. Without it the tests are skipped, except in CI
// (CI=true), where they fail.
#include <gtest/gtest.h>

#include "support/test_cluster.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/http_test_server.hpp"
#include "platform/json.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/kube/watcher.hpp"

namespace kube = platform::kube;
namespace w = platform::kube::watch;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Result;
using test_http::run;

namespace {

using orvu_test::cluster;
using orvu_test::slurp;
using orvu_test::unique_name;

// The fields are API group, version, plural resource name and namespace; the empty group is the
// core API, served under /api/v1.
kube::ResourceRef configmaps(std::string ns) { return {"", "v1", "configmaps", std::move(ns)}; }
// Namespaces are cluster-scoped, so the namespace field stays empty.
kube::ResourceRef namespaces() { return {"", "v1", "namespaces", ""}; }

// The label is what the tests select on, so config maps that the cluster itself puts in a
// namespace, such as kube-root-ca.crt, stay out of their lists and watches. The value goes to
// data.key, the field describe() prints.
bj::value configmap(std::string name, std::string label, std::string value) {
  return bj::object{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", bj::object{{"name", name}, {"labels", bj::object{{"orvu-test", label}}}}},
                    {"data", bj::object{{"key", value}}}};
}

// Walks the path one key at a time and gives an empty string as soon as a step is not an object, a
// key is absent or the end is not a string. Absent and empty therefore look the same, which the
// paging loop uses: a list without metadata.continue reads as an empty token.
std::string str_at(const bj::value& v, std::initializer_list<std::string_view> path) {
  const bj::value* cur = &v;
  for (auto k : path) {
    auto* o = cur->if_object();
    if (!o) return {};
    cur = o->if_contains(k);
    if (!cur) return {};
  }
  return cur->is_string() ? std::string(cur->get_string()) : std::string();
}

// Renders an event as short text, so that a whole sequence can be compared as one string: a config
// map w1 holding "one" becomes Applied(w1=one), a page of three objects Page(3).
std::string describe(const w::Event& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branches that do not fit T are discarded at compile time, so each may use members
        // that only its own event type has. The lambda names std::string as its return type
        // because some branches return literals and others strings.
        if constexpr (std::is_same_v<T, w::Init>) return "Init";
        if constexpr (std::is_same_v<T, w::InitPage>) return "Page(" + std::to_string(x.objects.size()) + ")";
        if constexpr (std::is_same_v<T, w::InitDone>) return "Done";
        if constexpr (std::is_same_v<T, w::Applied>)
          return "Applied(" + str_at(x.object, {"metadata", "name"}) + "=" + str_at(x.object, {"data", "key"}) + ")";
        if constexpr (std::is_same_v<T, w::Deleted>) return "Deleted(" + str_at(x.object, {"metadata", "name"}) + ")";
        // The class name comes first, so a test can match a stable prefix such as
        // "Failed(forbidden: " and leave the server's wording open.
        if constexpr (std::is_same_v<T, w::Failed>)
          return "Failed(" + std::string(w::class_name(x.error_class)) + ": " + x.error.detail + ")";
        return "?";
      },
      e);
}

// A namespace of the test's own, removed when the test ends.
asio::awaitable<Result<std::string>> make_namespace(kube::Client c) {
  // The name is returned instead of the created object, as it is all the callers need to address
  // things in the namespace and to drop it again.
  std::string ns = unique_name("orvu-client");
  bj::value body = bj::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", bj::object{{"name", ns}}}};
  kube::WriteOptions o;
  auto r = co_await c.create(namespaces(), std::move(body), o);
  if (!r) co_return std::unexpected(r.error());
  co_return ns;
}

// Both parameters are taken by value: a coroutine keeps its parameters in its frame, while a
// reference could outlive its target across a suspension. The answer is discarded, so a failed
// removal does not change the test's result.
asio::awaitable<void> drop_namespace(kube::Client c, std::string ns) {
  kube::DeleteOptions o;
  o.propagation = kube::Propagation::Background;
  (void)co_await c.remove(namespaces(), ns, o);
}

// The client is given the executor of the coroutine that awaits this, so it is created on the
// executor the test body runs on.
asio::awaitable<Result<kube::Client>> client_for(kube::ClientConfig cfg) {
  co_return kube::Client::create(co_await asio::this_coro::executor, std::move(cfg));
}

// Runs `body` with a client of `cfg` and a namespace of its own, removed
// afterwards: its text, or why there is no client or namespace.
template <class Body>
std::string in_own_namespace(kube::ClientConfig cfg, Body body) {
  // The configuration and the body are parameters rather than captures, because parameters are
  // kept in the coroutine's frame whereas captures live only as long as the lambda object. The
  // body's own captures stay valid too, since `body` sits in this frame until it has been awaited.
  return run([](kube::ClientConfig cfg, Body body) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    auto ns = co_await make_namespace(*c);
    if (!ns) co_return ns.error().describe();
    // Bodies report a failure by returning its text, so an early co_return in one still comes back
    // here and the namespace is dropped on that path as well.
    std::string out = co_await body(*c, *ns);
    co_await drop_namespace(*c, *ns);
    co_return out;
  }(std::move(cfg), std::move(body)));
}

}  // namespace

// Seven objects in pages of three make pages of 3, 3 and 1. The test pages by hand first and then
// expects the watcher to cut its initial list in the same way.
TEST(KubeCluster, ListWithPagingAndTheWatchersPagedList) {
  REQUIRE_CLUSTER();
  // REQUIRE_CLUSTER has to come before this line, since cluster() is dereferenced here; the other
  // tests keep the same order.
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    for (int i = 0; i < 7; ++i) {
      kube::WriteOptions o;
      auto made = co_await c.create(configmaps(ns), configmap("cm" + std::to_string(i), "page", "v"), o);
      if (!made) co_return made.error().describe();
    }
    // Another test may compact etcd meanwhile; a continue token that expires
    // with it (410) means listing again from the start, as the watcher does.
    std::string out;
    // If all three attempts expire, the text holds just the part read last, without a total, and
    // the comparison at the end fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // An expired attempt may have left something like "3," behind.
      out.clear();
      kube::ListOptions lo;
      lo.limit = 3;
      lo.label_selector = "orvu-test=page";
      int total = 0;
      bool expired = false;
      while (true) {
        auto page = co_await c.list(configmaps(ns), lo);
        // This has to be tested before the general error check below, which would end the body.
        // The flag is needed because the break leaves just the inner loop.
        if (!page && kube::status_code(page.error()) == 410) {
          expired = true;
          break;
        }
        if (!page) co_return page.error().describe();
        auto n = page->at("items").as_array().size();
        total += static_cast<int>(n);
        out += std::to_string(n);
        // The token goes into the next request together with the same limit and selector, as a
        // continued list must repeat the query it began with. With seven objects the first two
        // answers carry a token and the third does not.
        lo.continue_token = str_at(*page, {"metadata", "continue"});
        if (lo.continue_token.empty()) break;
        // Reached only when another page follows, so the sizes read "3,3,1" with no comma at the
        // end.
        out += ",";
      }
      if (expired) continue;
      out += " total " + std::to_string(total) + " |";
      break;
    }
    w::Options wo;
    wo.page_size = 3;
    wo.label_selector = "orvu-test=page";
    w::Watcher watcher(c, configmaps(ns), wo);
    std::string events;
    // Five events make up the initial list: Init, three pages and Done. Asking for a sixth would
    // wait for a change that nothing here makes.
    for (int i = 0; i < 5; ++i) {
      auto e = co_await watcher.next();
      auto* f = std::get_if<w::Failed>(&e);
      if (f && f->error_class == w::ErrorClass::Expired) {  // the list starts again with Init
        events.clear();
        // The loop's own increment turns -1 into 0, so the full five events are read again.
        // Setting 0 here would stop one short and miss Done.
        i = -1;
        continue;
      }
      events += " " + describe(e);
    }
    out += events;
    co_return out;
  });
  EXPECT_EQ(r, "3,3,1 total 7 | Init Page(3) Page(3) Page(1) Done");
}

TEST(KubeCluster, WatchSeesAddModifyDelete) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    w::Options wo;
    wo.label_selector = "orvu-test=watch";
    w::Watcher watcher(c, configmaps(ns), wo);
    std::string out;
    // Init, the empty page and Done are read before the first write. A config map created earlier
    // could turn up in the list as Page(1) instead of as an Applied event.
    for (int i = 0; i < 3; ++i) out += describe(co_await watcher.next()) + " ";
    kube::WriteOptions o;
    (void)co_await c.create(configmaps(ns), configmap("w1", "watch", "one"), o);
    // Each event is awaited before the next change is made, so every piece of the text belongs to
    // the write just before it.
    out += describe(co_await watcher.next()) + " ";
    (void)co_await c.patch(configmaps(ns), "w1", kube::PatchType::Merge, bj::parse(R"({"data":{"key":"two"}})"), o);
    // The merge patch names only data.key, so the label survives and the object still matches the
    // selector. Kubernetes reports an object that stops matching as deleted, which would change
    // the expected text.
    out += describe(co_await watcher.next()) + " ";
    kube::DeleteOptions d;
    (void)co_await c.remove(configmaps(ns), "w1", d);
    out += describe(co_await watcher.next());
    co_return out;
  });
  EXPECT_EQ(r, "Init Page(0) Done Applied(w1=one) Applied(w1=two) Deleted(w1)");
}

// Makes a, then b, then changes a, and watches from the version a had at its creation. This uses
// the client's raw watch rather than the Watcher, so the events carry the server's own type names.
TEST(KubeCluster, WatchResumesFromAResourceVersion) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    kube::WriteOptions o;
    auto a = co_await c.create(configmaps(ns), configmap("a", "resume", "1"), o);
    if (!a) co_return a.error().describe();
    // Must come from the answer to the create: read after the patch, the version would already
    // cover both changes and the watch would have nothing to report.
    std::string rv = str_at(*a, {"metadata", "resourceVersion"});
    (void)co_await c.create(configmaps(ns), configmap("b", "resume", "2"), o);
    (void)co_await c.patch(configmaps(ns), "a", kube::PatchType::Merge, bj::parse(R"({"data":{"key":"3"}})"), o);
    kube::WatchOptions wo;
    wo.resource_version = rv;
    wo.label_selector = "orvu-test=resume";
    auto s = co_await c.watch(configmaps(ns), wo);
    if (!s) co_return s.error().describe();
    std::string out;
    // The count is fixed because the server keeps a watch open; reading until the end would wait
    // for the server's timeout.
    for (int i = 0; i < 2; ++i) {
      auto e = co_await s->next();
      // The outer result is empty on an error and the inner one when the stream has ended. Either
      // means that an expected event is missing.
      if (!e || !*e) co_return out + " stream failed";
      out += (*e)->type + ":" + str_at((*e)->object, {"metadata", "name"}) + "=" +
             str_at((*e)->object, {"data", "key"}) + " ";
    }
    s->close();
    co_return out;
  });
  // Only what happened after the version: b added, a modified; not a's creation.
  EXPECT_EQ(r, "ADDED:b=2 MODIFIED:a=3 ");
}

// Remembers a version, moves the object past it, compacts etcd and then watches from the old
// version. The watcher's state machine is driven by hand here, so the real server's answer can be
// fed to it from exactly that position, and the test checks both the reported failure and the step
// that follows.
TEST(KubeCluster, CompactionMakesTheWatchExpired) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  // The cluster's scripts: beside the sources, or where ORVU_CLUSTER_SCRIPTS says.
  std::string compact = std::string(ORVU_SOURCE_DIR) + "/tests/cluster/compact";
  if (const char* src = std::getenv("ORVU_CLUSTER_SCRIPTS")) compact = std::string(src) + "/compact";
  // The captures are copies, and in_own_namespace keeps its own copy of this lambda for as long as
  // the coroutine runs, so both strings stay valid across its suspensions.
  auto script = [compact, dir = cluster()->dir.string()](kube::Client c,
                                                         std::string ns) -> asio::awaitable<std::string> {
    // podtemplates have no watch cache here: their watches read etcd itself.
    kube::ResourceRef pt{"", "v1", "podtemplates", ns};
    bj::value tmpl = bj::parse(R"({"apiVersion":"v1","kind":"PodTemplate","metadata":{"name":"t"},
      "template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"x"}]}}})");
    kube::WriteOptions o;
    auto made = co_await c.create(pt, tmpl, o);
    if (!made) co_return made.error().describe();
    // Taken before the patches, so that it lies behind the version the store is compacted to.
    std::string old_rv = str_at(*made, {"metadata", "resourceVersion"});
    // The label's value differs each time (0, 1, 2), because the API server does not store a new
    // version for a patch that changes nothing.
    for (int i = 0; i < 3; ++i)
      (void)co_await c.patch(pt, "t", kube::PatchType::Merge,
                             bj::parse(R"({"metadata":{"labels":{"n":")" + std::to_string(i) + R"("}}})"), o);
    // The call blocks until the script has ended, so the watch cannot start before the compaction.
    // Its output is thrown away and the exit status decides; the text returned on failure meets
    // neither expectation below.
    if (std::system((compact + " " + dir + " >/dev/null 2>&1").c_str()) != 0) co_return "compact failed";

    // The machine stands where a list ended at the old version.
    w::Machine m;
    // Start followed by an empty page without a continue token is a complete list. The results of
    // these two steps are not looked at, as they only bring the machine to the point of watching.
    m.resume(w::Start{});
    bj::value list = bj::object{{"items", bj::array{}}, {"metadata", bj::object{{"resourceVersion", old_rv}}}};
    m.resume(w::PageArrived{list});
    kube::WatchOptions wo;
    wo.resource_version = old_rv;
    auto s = co_await c.watch(pt, wo);
    w::Step step;
    // An expired version can be reported as a refused request or inside a stream that opened
    // normally. Both are passed to the machine in the form it takes, so the test does not depend
    // on which one the server picks.
    if (!s) {
      step = m.resume(w::RequestFailed{s.error()});
    } else {
      auto e = co_await s->next();
      if (!e)
        step = m.resume(w::RequestFailed{e.error()});
      else if (!*e)
        step = m.resume(w::StreamEnded{});
      else
        step = m.resume(w::EventArrived{std::move(**e)});
    }
    std::string out;
    for (auto& e : step.events) out += describe(e);
    // A second Start shows what the machine would do next. After an expiry it has to ask for a
    // list page, since watching again from the same old version would fail in the same way.
    auto again = m.resume(w::Start{});
    out += std::holds_alternative<w::ListPage>(again.next) ? " then list" : " then no list";
    co_return out;
  };
  auto r = in_own_namespace(cfg, script);
  // rfind with position 0 tests for a prefix; the rest of the text is the server's wording.
  EXPECT_EQ(r.rfind("Failed(expired", 0), 0u) << r;
  EXPECT_NE(r.find("then list"), std::string::npos) << r;
}

// Two field managers compete for data.key: tool-a creates the object, tool-b is refused and then
// takes the field by force. Dry runs of all the writing calls follow, and the closing reads show
// what was really stored.
TEST(KubeCluster, ServerSideApplyConflictForceAndDryRun) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    std::string out;
    kube::ApplyOptions a;
    a.field_manager = "tool-a";
    auto first = co_await c.apply(configmaps(ns), "ssa", configmap("ssa", "ssa", "from-a"), a);
    out += first ? "applied " : first.error().describe();
    kube::ApplyOptions b;
    b.field_manager = "tool-b";
    // The value has to differ from tool-a's. Under server-side apply two managers that set a field
    // to the same value share it, and there would be no conflict.
    auto conflict = co_await c.apply(configmaps(ns), "ssa", configmap("ssa", "ssa", "from-b"), b);
    out += conflict ? "no conflict " : std::to_string(kube::status_code(conflict.error())) + " ";
    if (!conflict) {
      // EXPECT works inside a coroutine, but a fatal ASSERT does not: it leaves with a plain
      // return, which a coroutine may not contain.
      EXPECT_NE(conflict.error().detail.find("conflict"), std::string::npos) << conflict.error().detail;
    }
    b.force = true;
    auto forced = co_await c.apply(configmaps(ns), "ssa", configmap("ssa", "ssa", "from-b"), b);
    out += forced ? "forced=" + str_at(*forced, {"data", "key"}) + " " : forced.error().describe();

    // Dry runs answer with the would-be object and change nothing.
    kube::WriteOptions dry;
    dry.dry_run = true;
    auto p = co_await c.patch(configmaps(ns), "ssa", kube::PatchType::Merge,
                              bj::parse(R"({"data":{"key":"dry"}})"), dry);
    out += p ? "dry-patch=" + str_at(*p, {"data", "key"}) + " " : p.error().describe();
    // Copied from b, so it keeps tool-b as the manager and the force flag and differs from the
    // forced apply in nothing but the dry run and the value.
    kube::ApplyOptions dry_apply = b;
    dry_apply.dry_run = true;
    auto da = co_await c.apply(configmaps(ns), "ssa", configmap("ssa", "ssa", "dry-apply"), dry_apply);
    out += da ? "dry-apply=" + str_at(*da, {"data", "key"}) + " " : da.error().describe();
    auto dc = co_await c.create(configmaps(ns), configmap("ghost", "ssa", "x"), dry);
    out += dc ? "dry-create " : dc.error().describe();
    kube::DeleteOptions dd;
    dd.dry_run = true;
    auto del = co_await c.remove(configmaps(ns), "ssa", dd);
    out += del ? "dry-delete " : del.error().describe();
    // Read after all the dry runs, so "from-b" rules out that the patch, the apply or the removal
    // took effect; the 404 for ghost below does the same for the create.
    auto now = co_await c.get(configmaps(ns), "ssa");
    out += now ? "stored=" + str_at(*now, {"data", "key"}) + " " : now.error().describe();
    auto ghost = co_await c.get(configmaps(ns), "ghost");
    out += ghost ? "ghost exists" : "ghost " + std::to_string(kube::status_code(ghost.error()));
    co_return out;
  });
  EXPECT_EQ(r, "applied 409 forced=from-b dry-patch=dry dry-apply=dry-apply dry-create dry-delete stored=from-b "
               "ghost 404");
}

// One config map goes through the three patch formats in turn, and each answer is checked for the
// field its own patch set: data.key, then data.other, then the label s.
TEST(KubeCluster, PatchKinds) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    kube::WriteOptions o;
    (void)co_await c.create(configmaps(ns), configmap("p", "patch", "0"), o);
    std::string out;
    // A JSON patch is an array of operations with pointer paths, unlike the two merge formats
    // below, which send a partial object.
    auto j = co_await c.patch(configmaps(ns), "p", kube::PatchType::Json,
                              bj::parse(R"([{"op":"replace","path":"/data/key","value":"json"}])"), o);
    out += j ? str_at(*j, {"data", "key"}) + " " : j.error().describe();
    auto m = co_await c.patch(configmaps(ns), "p", kube::PatchType::Merge,
                              bj::parse(R"({"data":{"other":"merge"}})"), o);
    out += m ? str_at(*m, {"data", "other"}) + " " : m.error().describe();
    auto sm = co_await c.patch(configmaps(ns), "p", kube::PatchType::StrategicMerge,
                               bj::parse(R"({"metadata":{"labels":{"s":"strategic"}}})"), o);
    out += sm ? str_at(*sm, {"metadata", "labels", "s"}) + " " : sm.error().describe();
    // A JSON patch whose test fails is refused by the server.
    auto bad = co_await c.patch(configmaps(ns), "p", kube::PatchType::Json,
                                bj::parse(R"([{"op":"test","path":"/data/key","value":"nope"}])"), o);
    out += bad ? "applied" : std::to_string(kube::status_code(bad.error()));
    co_return out;
  });
  EXPECT_EQ(r, "json merge strategic 422");
}

// Tries a removal whose precondition does not hold, then one whose preconditions do, and waits for
// the object to vanish.
TEST(KubeCluster, DeleteWithPreconditionsAndPropagation) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    kube::WriteOptions o;
    auto made = co_await c.create(configmaps(ns), configmap("d", "del", "1"), o);
    if (!made) co_return made.error().describe();
    std::string out;
    kube::DeleteOptions wrong;
    wrong.precondition_uid = "00000000-0000-0000-0000-000000000000";
    auto w1 = co_await c.remove(configmaps(ns), "d", wrong);
    // The refused removal must leave the object in place, as the second one needs it.
    out += w1 ? "deleted " : std::to_string(kube::status_code(w1.error())) + " ";
    kube::DeleteOptions right;
    // Both values come from the answer to the create. Nothing has modified the object since, so
    // its resource version is still current; any write in between would make this removal fail
    // with a conflict.
    right.precondition_uid = str_at(*made, {"metadata", "uid"});
    right.precondition_resource_version = str_at(*made, {"metadata", "resourceVersion"});
    right.propagation = kube::Propagation::Foreground;
    auto ok = co_await c.remove(configmaps(ns), "d", right);
    // Foreground: the object stays, marked, until the garbage collector is done.
    if (ok) {
      auto* fin = ok->at("metadata").as_object().if_contains("finalizers");
      out += fin && fin->is_array() && !fin->as_array().empty() ? std::string(fin->as_array()[0].as_string()) + " "
                                                                : "no finalizer ";
    } else {
      out += ok.error().describe();
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 100 rounds of 100 ms, about ten seconds. If the object never goes, no status is
    // appended and the comparison fails.
    for (int i = 0; i < 100; ++i) {
      auto gone = co_await c.get(configmaps(ns), "d");
      // Any error ends the wait, so a status other than 404 shows up in the result instead of
      // being retried.
      if (!gone) {
        out += std::to_string(kube::status_code(gone.error()));
        break;
      }
      // The expiry is set anew in every round; a timer that has already expired would complete at
      // once and the loop would spin.
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return out;
  });
  EXPECT_EQ(r, "409 foregroundDeletion 404");
}

// Asks for the same forbidden list twice, directly and through the watcher, to show that the
// status, the reason and the server's sentence survive both paths. It needs no namespace of its
// own because it creates nothing.
TEST(KubeCluster, LimitedUserIsForbiddenWithTheServersMessage) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("limited");
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    kube::ListOptions lo;
    kube::ResourceRef secrets{"", "v1", "secrets", "kube-system"};
    auto l = co_await c->list(secrets, lo);
    if (l) co_return "listed";
    std::string out = std::to_string(kube::status_code(l.error())) + " " + l.error().param("reason") + " | " +
                      l.error().detail + " | ";
    // And the watcher classifies it.
    w::Watcher watcher(*c, secrets, w::Options());
    co_await watcher.next();  // Init
    out += describe(co_await watcher.next());
    auto review = co_await c->self_subject_rules_review("team-a");
    // The comparison turns the count into 1 or 0, as the number of rules depends on how the
    // cluster is set up.
    out += review ? " | rules " + std::to_string(review->at("status").at("resourceRules").as_array().size() > 0)
                  : " | " + review.error().describe();
    co_return out;
  }(cfg));
  EXPECT_EQ(r.rfind("403 Forbidden | ", 0), 0u) << r;
  EXPECT_NE(r.find("secrets is forbidden: User \"orvu-limited\" cannot list resource \"secrets\""), std::string::npos)
      << r;
  EXPECT_NE(r.find("Failed(forbidden: secrets is forbidden"), std::string::npos) << r;
  EXPECT_NE(r.find("| rules 1"), std::string::npos) << r;
}

// Two copies of one configuration differ in the plugin's command and hint. The first has to list;
// the second gets its client but fails at the first request, where the credentials are needed.
TEST(KubeCluster, ExecPluginContextAndAFailingPlugin) {
  REQUIRE_CLUSTER();
  auto good = cluster()->config("exec-plugin");
  auto bad = good;
  // The plugin settings are optional and are dereferenced in the next lines, so a context without
  // them has to stop the test here.
  ASSERT_TRUE(bad.exec);
  bad.exec->command = (cluster()->dir / "orvu-missing-login-tool").string();
  bad.exec->install_hint = "Install orvu-login from the team wiki.";
  auto r = run([](kube::ClientConfig good, kube::ClientConfig bad) -> asio::awaitable<std::string> {
    auto c = co_await client_for(good);
    if (!c) co_return c.error().describe();
    kube::ListOptions lo;
    lo.limit = 1;
    auto l = co_await c->list(namespaces(), lo);
    std::string out = l ? "listed " : l.error().describe() + " ";
    auto b = co_await client_for(bad);
    if (!b) co_return b.error().describe();
    auto f = co_await b->list(namespaces(), lo);
    out += f ? "listed" : f.error().key + " | " + f.error().detail;
    co_return out;
  }(good, bad));
  // "listed " comes from the working plugin and the key from the failing one, so this prefix
  // checks both halves.
  EXPECT_EQ(r.rfind("listed kube.execPlugin | ", 0), 0u) << r;
  EXPECT_NE(r.find("not found"), std::string::npos) << r;
  EXPECT_NE(r.find("Install orvu-login from the team wiki."), std::string::npos) << r;
}

// Swaps the trusted CA for one that does not verify the server's certificate. The whole Result is
// returned rather than a text, so the error's key and detail can be checked separately.
TEST(KubeCluster, BadCaFailsTlsWithAClearText) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  cfg.tls.ca_pem = slurp(cluster()->vars.at("CLUSTER_BAD_CA"));
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<Result<bj::value>> {
    auto c = co_await client_for(cfg);
    if (!c) co_return std::unexpected(c.error());
    co_return co_await c->get_path("/version");
  }(cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "http.tls");
  // The port differs between clusters, so the match stops at the colon.
  EXPECT_NE(r.error().detail.find("TLS hand-shake with 127.0.0.1:"), std::string::npos) << r.error().detail;
  EXPECT_NE(r.error().detail.find("certificate verify failed"), std::string::npos) << r.error().detail;
}

// Stores a custom object with 40 nested levels and compares it after a get and after a list.
// Boost.JSON's parser refuses more than 32 levels unless told otherwise, and a list nests the
// object deeper still, so both ways of reading are tried.
TEST(KubeCluster, DeeplyNestedCustomObjectReadIntact) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = in_own_namespace(cfg, [](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    std::string group = "orvu-client.test";
    // Resource definitions are cluster-wide, so the test's own namespace does not keep them apart;
    // the process id does.
    std::string plural = "nests" + std::to_string(::getpid());
    // The definition's name has to be the plural, a dot and the group, or the server rejects it.
    // The schema preserves unknown fields because the server would otherwise prune the undeclared
    // levels.
    bj::value crd = bj::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{"name":")" + plural + "." + group + R"("},
      "spec":{"group":")" + group + R"(","scope":"Namespaced",
        "names":{"plural":")" + plural + R"(","singular":")" + plural + R"(s","kind":"Nest)" + std::to_string(::getpid()) + R"("},
        "versions":[{"name":"v1","served":true,"storage":true,
          "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
    kube::ResourceRef crds{"apiextensions.k8s.io", "v1", "customresourcedefinitions", ""};
    kube::WriteOptions o;
    auto made = co_await c.create(crds, crd, o);
    if (!made) co_return made.error().describe();
    // 40 levels below spec.
    bj::value leaf = bj::object{{"leaf", "bottom"}, {"n", 40}};
    // Builds from the inside out: the leaf carries n=40, the first round wraps it as level39
    // beside n=39, and the last leaves level1 outermost beside n=1. That is 39 wrappers and the
    // leaf, 40 objects in all.
    for (int i = 39; i >= 1; --i) leaf = bj::object{{"level" + std::to_string(i), leaf}, {"n", i}};
    bj::value obj = bj::object{{"apiVersion", group + "/v1"},
                               {"kind", "Nest" + std::to_string(::getpid())},
                               {"metadata", bj::object{{"name", "deep"}}},
                               {"spec", leaf}};
    kube::ResourceRef ref{group, "v1", plural, ns};
    Result<bj::value> created = std::unexpected(platform::Error{});
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) {  // until the new kind is served
      created = co_await c.create(ref, obj, o);
      // A 404 means the new resource is not served yet and is tried again; success or any other
      // error ends the loop.
      if (created || kube::status_code(created.error()) != 404) break;
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::string out;
    if (!created) {
      out = created.error().describe();
    } else {
      auto got = co_await c.get(ref, "deep");
      kube::ListOptions lo;
      auto listed = co_await c.list(ref, lo);
      // Boost.JSON compares objects by keys and values regardless of order, so a server that
      // reorders the keys does not count as a difference.
      out = got ? (got->at("spec") == leaf ? "get intact" : "get differs") : got.error().describe();
      out += listed ? (listed->at("items").at(0).at("spec") == leaf ? ", list intact" : ", list differs")
                    : listed.error().describe();
    }
    // Runs even when the object could not be created. Dropping the namespace would not remove the
    // definition, which lives outside it.
    kube::DeleteOptions d;
    (void)co_await c.remove(crds, plural + "." + group, d);
    co_return out;
  });
  EXPECT_EQ(r, "get intact, list intact");
}

TEST(KubeCluster, Socks5ProxyCarriesTheConnection) {
  REQUIRE_CLUSTER();
  auto log = fs::temp_directory_path() / ("orvu-socks-" + std::to_string(::getpid()) + ".log");
  test_http::Microsocks socks(log.string());
  auto cfg = cluster()->config("admin");
  // By name, so the proxy resolves it on its side.
  cfg.server = "https://localhost:" + cluster()->vars.at("CLUSTER_API_PORT");
  cfg.proxy_url = socks.url();
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    kube::ListOptions lo;
    lo.limit = 1;
    auto l = co_await c->list(namespaces(), lo);
    co_return l ? std::string("listed") : l.error().describe();
  }(cfg));
  EXPECT_EQ(r, "listed");
  // A successful list alone would not prove the route. The log line shows that the proxy made the
  // connection and that it was handed the name, not an address.
  EXPECT_NE(slurp(log).find("connected to localhost:" + cluster()->vars.at("CLUSTER_API_PORT")), std::string::npos)
      << slurp(log);
  fs::remove(log);
}

// Goes from the API roots to one OpenAPI document. The counts are reduced to 1 or 0 against a low
// bound, because the exact numbers change with the Kubernetes version.
TEST(KubeCluster, DiscoveryAndOpenApi) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    std::string out;
    auto api = co_await c->get_path("/api");
    out += api ? std::string(api->at("versions").at(0).as_string()) : api.error().describe();
    auto apis = co_await c->get_path("/apis");
    out += apis ? " groups " + std::to_string(apis->at("groups").as_array().size() > 5) : apis.error().describe();
    auto core = co_await c->get_path("/api/v1");
    bool pods = false;
    if (core)
      for (auto& res : core->at("resources").as_array()) pods = pods || res.at("name") == "pods";
    out += core ? " pods " + std::to_string(pods) : core.error().describe();
    auto index = co_await c->openapi_v3_index();
    if (!index) co_return out + index.error().describe();
    // The address is taken from the index rather than put together here, because the server adds a
    // hash of the document's content to it.
    auto url = str_at(*index, {"paths", "apis/apps/v1", "serverRelativeURL"});
    auto doc = co_await c->openapi_v3_document(url);
    out += doc ? " apps schemas " + std::to_string(doc->at("components").at("schemas").as_object().size() > 10)
               : doc.error().describe();
    co_return out;
  }(cfg));
  EXPECT_EQ(r, "v1 groups 1 pods 1 apps schemas 1");
}

// Writes the container's log file itself, reads its last line, then follows it while a third line
// is added, to tell stored output from output that arrives on an open stream.
TEST(KubeCluster, PodLogsAreStreamed) {
  REQUIRE_CLUSTER();
  auto cfg = cluster()->config("admin");
  fs::path log_root = cluster()->vars.at("CLUSTER_LOG_ROOT");
  std::string node = cluster()->vars.at("CLUSTER_NODES");
  // Takes the first of the names separated by spaces; with a single name find() gives npos and the
  // whole string is kept.
  node = node.substr(0, node.find(' '));
  auto r = in_own_namespace(cfg, [log_root, node](kube::Client c, std::string ns) -> asio::awaitable<std::string> {
    // Naming the node in the spec bypasses the scheduler, so the pod lands on the node whose log
    // folder the test writes to.
    bj::value pod = bj::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"talker"},
      "spec":{"nodeName":")" + node + R"(","containers":[{"name":"main","image":"registry.example/talker:1"}]}})");
    kube::WriteOptions o;
    kube::ResourceRef pods{"", "v1", "pods", ns};
    auto made = co_await c.create(pods, pod, o);
    if (!made) co_return made.error().describe();
    // The node agent serves what is written here, in the CRI log format.
    fs::path dir = log_root / ns / "talker" / "main";
    fs::create_directories(dir);
    {
      // The inner block closes the file, so both lines are on disk before the log is asked for.
      // The time, the stream name and the F that marks a full line are stripped by the reader, and
      // the expected text holds just the messages.
      std::ofstream log(dir / "current.log");
      log << "2026-01-01T00:00:00.000000001Z stdout F first line\n"
          << "2026-01-01T00:00:01.000000001Z stdout F second line\n";
    }
    std::string out;
    kube::LogOptions tail;
    tail.tail_lines = 1;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) {  // until the pod is bound and its log served
      auto s = co_await c.pod_logs(ns, "talker", tail);
      if (s) {
        std::string text;
        while (auto piece = co_await s->next()) {
          // An empty piece is the end of the stream, whereas an error already ends the loop
          // through its condition.
          if (!*piece) break;
          text += **piece;
        }
        out = "tail=" + text;
        break;
      }
      // Keeps the latest error, so that if all 100 tries fail the result says why.
      out = s.error().describe();
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    kube::LogOptions follow;
    follow.follow = true;
    follow.container = "main";
    auto s = co_await c.pod_logs(ns, "talker", follow);
    if (!s) co_return out + " | " + s.error().describe();
    std::string text;
    bool appended = false;
    while (true) {
      auto piece = co_await s->next();
      if (!piece) {
        text += "error: " + piece.error().detail;
        break;
      }
      if (!*piece) break;
      text += **piece;
      // Pieces may be cut anywhere, so the search covers everything read so far. The third line is
      // written only after the second has arrived, which proves that it came through the open
      // stream; the flag keeps it from being written again with the next piece.
      if (!appended && text.find("second line\n") != std::string::npos) {
        appended = true;
        // The temporary stream is destroyed at the end of the statement, so the line is flushed
        // before the file "ended" appears. The loop relies on the follow stream ending after that,
        // and on the third line being delivered first.
        std::ofstream(dir / "current.log", std::ios::app) << "2026-01-01T00:00:02.000000001Z stdout F third line\n";
        std::ofstream(dir / "ended");
      }
    }
    out += " | follow=" + text;
    co_return out;
  });
  EXPECT_EQ(r, "tail=second line\n | follow=first line\nsecond line\nthird line\n");
}
