// Pod logs from the outside: the real program in --serve mode, driven through
// the command bridge as the page drives it, against the local test cluster,
// whose node agent serves each container's log from a scripted source
// (tests/cluster/logsrc). ORVU_TEST_CLUSTER names the cluster directory;
// without it the tests are skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "k8s_core_cluster/tcp_relay.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using Clock = std::chrono::steady_clock;

const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_LOG_ROOT") &&
                             orvu_test::cluster()->vars.contains("CLUSTER_AUDIT_LOG");
  return usable ? orvu_test::cluster() : nullptr;
}

// Scripts the log of NS/POD/CONTAINER (see orvu_test::script_log).
void logsrc(const std::string& ns, const std::string& pod, const std::string& container, const std::string& text,
            const std::string& options = "") {
  orvu_test::script_log(*cluster(), ns, pod, container, text, options);
}

// A namespace of this test process with the pod "app" (containers "main",
// "side", "shared" and "restarts", init container "setup").
struct Pods {
  std::string ns = orvu_test::unique_name("orvu-logs");

  Pods() {
    const auto& c = *cluster();
    orvu_test::apply_manifest(c, "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n---\n" +
                                     "apiVersion: v1\nkind: Pod\nmetadata: {name: app, namespace: " + ns + "}\n" +
                                     "spec:\n  nodeName: " + orvu_test::first_node(c) + "\n" +
                                     "  initContainers:\n  - {name: setup, image: registry.example/app:1}\n" +
                                     "  containers:\n" + "  - {name: main, image: registry.example/app:1}\n" +
                                     "  - {name: side, image: registry.example/app:1}\n" +
                                     "  - {name: shared, image: registry.example/app:1}\n" +
                                     "  - {name: restarts, image: registry.example/app:1}\n");
    c.kubectl("wait -n " + ns + " --for=condition=Ready pod/app --timeout=60s");
  }
  ~Pods() { cluster()->try_kubectl("delete namespace " + ns + " --wait=false"); }
};

const Pods& pods() {
  static Pods p;
  return p;
}

// The program with the cluster's kubeconfig unless another is given, in German.
struct App : orvu_test::ServedApp {
  explicit App(std::optional<fs::path> kubeconfig = std::nullopt)
      : ServedApp(kubeconfig.value_or(cluster()->dir / "kubeconfig")) {}
};

// One viewer as the page sees it: its channel, the stream's id, the lines
// received (by "lines" and "resync") and the statuses in order.
struct Viewer {
  std::uint64_t callback = 0;
  std::uint64_t id = 0;
  bj::value start_status;
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::size_t batches = 0, resyncs = 0;
  std::vector<bj::value> statuses;

  std::string state() const {
    const bj::value& s = statuses.empty() ? start_status : statuses.back();
    return s.is_object() ? std::string(s.at("state").as_string()) : "";
  }
  std::string message() const {
    const bj::value& s = statuses.empty() ? start_status : statuses.back();
    const auto* m = s.is_object() ? s.as_object().if_contains("message") : nullptr;
    return m ? std::string(m->as_string()) : "";
  }
};

bj::object request(const std::string& ns, const std::string& pod, std::optional<std::string> container,
                   bool follow) {
  return bj::object{{"namespace", ns},
                    {"pod", pod},
                    {"container", container ? bj::value(*container) : bj::value(nullptr)},
                    {"follow", follow}};
}

Viewer start(BridgeClient& c, const std::string& context, bj::value req) {
  Viewer v;
  v.callback = c.new_callback();
  auto r = orvu_test::start_stream(c, "start_logs", context, std::move(req), v.callback);
  if (!r) return v;
  v.id = r->at("session").to_number<std::uint64_t>();
  v.start_status = r->at("status");
  return v;
}

std::vector<std::pair<std::uint64_t, std::string>> lines_of(const bj::value& array) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& l : array.as_array())
    out.emplace_back(l.at("seq").to_number<std::uint64_t>(), std::string(l.at("text").as_string()));
  return out;
}

// Reads channel messages until `done` holds; false after `limit` or at the
// channel's end.
bool read_until(BridgeClient& c, Viewer& v, const std::function<bool(const Viewer&)>& done,
                Clock::duration limit = 30s) {
  return orvu_test::read_channel_until(
      c, v.callback, [&] { return done(v); },
      [&](const bj::object& m) {
        if (m.at("kind") == "lines") {
          ++v.batches;
          for (auto& l : lines_of(m.at("lines"))) v.lines.push_back(std::move(l));
        } else if (m.at("kind") == "resync") {
          ++v.resyncs;
          v.lines = lines_of(m.at("lines"));
        } else if (m.at("kind") == "status") {
          v.statuses.push_back(m.at("status"));
        } else {
          ADD_FAILURE() << "unknown message " << bj::serialize(m);
        }
      },
      limit);
}

bool reaches(BridgeClient& c, Viewer& v, const std::string& state, Clock::duration limit = 30s) {
  return read_until(c, v, [&](const Viewer& x) { return x.state() == state; }, limit);
}

std::vector<std::string> texts(const Viewer& v) {
  std::vector<std::string> t;
  for (const auto& [seq, text] : v.lines) t.push_back(text);
  return t;
}

// ---------------------------------------------------------------------------

TEST(LogCommandsCluster, LinesAreCutNumberedAndTheRingAnswersWhenShown) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  logsrc(p.ns, "app", "main", std::string("a\r\nb\r\r\nline \x1b[31mred\x1b[0m\nbad \xff\xfe end\nlast"), "--end");
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  Viewer v = start(c, ctx, request(p.ns, "app", "main", false));
  EXPECT_EQ(v.id, 1u) << "the first stream of a session has id 1";
  EXPECT_EQ(v.start_status, (bj::value{{"state", "connecting"}}));
  ASSERT_TRUE(read_until(c, v, [](const Viewer& x) { return x.state() == "ended" && x.lines.size() >= 5; }))
      << v.state() << " " << v.message() << " with " << v.lines.size() << " lines";
  const std::vector<std::string> want{"a", "b\r", "line \x1b[31mred\x1b[0m", "bad \xEF\xBF\xBD\xEF\xBF\xBD end",
                                      "last"};
  EXPECT_EQ(texts(v), want);
  for (std::size_t i = 0; i < v.lines.size(); ++i) EXPECT_EQ(v.lines[i].first, i + 1);

  // Showing answers the whole ring, hiding answers null; an unknown id null.
  auto shown = c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", true}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(lines_of(*shown), v.lines);
  EXPECT_EQ(c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", false}}),
            bj::value(nullptr));
  EXPECT_EQ(c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", 999}, {"active", true}}),
            bj::value(nullptr));

  // Stopped: the stream is gone, its id is not given again.
  EXPECT_EQ(c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}}), bj::value(nullptr));
  EXPECT_EQ(c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", true}}),
            bj::value(nullptr));
  Viewer w = start(c, ctx, request(p.ns, "app", "main", false));
  EXPECT_EQ(w.id, 2u);
  EXPECT_TRUE(c.wait_for_line("log session ended")) << "no \"log session ended\" record";

  // Without a connected context both commands fail with its text.
  auto stop = c.invoke("stop_logs", bj::object{{"context", "nowhere"}, {"session", 1}});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "unbekannter Context: nowhere");
  auto act = c.invoke("set_logs_active", bj::object{{"context", "nowhere"}, {"session", 1}, {"active", true}});
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error(), "unbekannter Context: nowhere");
}

TEST(LogCommandsCluster, OpenFailuresEndInTheirTextsAndStayReadable) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  struct Case {
    std::string context, pod, container, message;
  };
  const std::vector<Case> cases{
      {"admin", "app", "nope", "Logs nicht verfuegbar: container nope is not valid for pod app"},
      {"no-exec", "app", "main", "keine Berechtigung, Logs dieses Pods zu lesen"},
      {"admin", "missing", "main", "Pod oder Container nicht gefunden"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.context + " " + k.pod + "/" + k.container);
    const std::string ctx = app.ids.at(k.context);
    Viewer v = start(c, ctx, request(p.ns, k.pod, k.container, true));
    ASSERT_NE(v.id, 0u);
    ASSERT_TRUE(reaches(c, v, "failed")) << v.state();
    EXPECT_EQ(v.message(), k.message);
    // Still registered: the (empty) ring answers until the stream is stopped.
    EXPECT_EQ(c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", true}}),
              bj::value(bj::array{}));
    EXPECT_EQ(c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}}), bj::value(nullptr));
  }
  EXPECT_TRUE(c.wait_for_line("log stream not possible"));
}

TEST(LogCommandsCluster, FollowedLinesArriveInBatchesOfAtMostTenASecond) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string ns = p.ns;
  constexpr std::uint64_t kLines = 12000;
  logsrc(ns, "app", "side", "", "--no-input --generate-rate 6000 --line-length 120 --count " + std::to_string(kLines));
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  const auto t0 = Clock::now();
  Viewer v = start(c, ctx, request(ns, "app", "side", true));
  ASSERT_NE(v.id, 0u);
  ASSERT_TRUE(read_until(c, v, [&](const Viewer& x) { return x.lines.size() >= kLines; }, 60s))
      << v.lines.size() << " lines, " << v.state() << " " << v.message();
  const auto elapsed = Clock::now() - t0;
  EXPECT_EQ(v.resyncs, 0u);
  // Every line once, in order, numbered from 1; the ring keeps the newest 10,000.
  for (std::size_t i = 0; i < v.lines.size(); ++i) ASSERT_EQ(v.lines[i].first, i + 1) << "at " << i;
  // A batch at most every 100 ms: never more batches than ticks that passed.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 + 2;
  EXPECT_LE(static_cast<long long>(v.batches), ticks) << v.batches << " batches in " << ticks << " ticks";
  EXPECT_GT(v.lines.size() / v.batches, 1u) << "lines were not batched";
  auto ring = c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", true}});
  ASSERT_TRUE(ring) << ring.error();
  auto kept = lines_of(*ring);
  ASSERT_EQ(kept.size(), 10000u);
  EXPECT_EQ(kept.front().first, kLines - 9999);
  EXPECT_EQ(kept.back().first, kLines);
  EXPECT_EQ(c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}}), bj::value(nullptr));
}

TEST(LogCommandsCluster, DisconnectEndsTheViewersAndTheLogRequest) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string ns = p.ns;
  logsrc(ns, "app", "setup", "one\ntwo\n");
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  auto audit = [&] { return orvu_test::stream_audit(*cluster(), ns, "app", "log"); };

  Viewer v = start(c, ctx, request(ns, "app", "setup", true));
  ASSERT_TRUE(read_until(c, v, [](const Viewer& x) { return x.lines.size() >= 2 && x.state() == "streaming"; }))
      << v.state() << " " << v.message();
  // A Pod list on the same context holds the session through its pump.
  const auto sub_cb = c.new_callback();
  auto sub = c.invoke(
      "subscribe",
      bj::object{{"target", bj::object{{"context", ctx},
                                       {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                                       {"scope", {{"kind", "namespace"}, {"namespace", ns}}}}},
                 {"channel", BridgeClient::channel_arg(sub_cb)}});
  ASSERT_TRUE(sub) << sub.error();
  orvu_test::StreamAudit before;
  const auto wait_open = Clock::now() + 10s;
  do {
    before = audit();
  } while (before.open().empty() && Clock::now() < wait_open && (std::this_thread::sleep_for(20ms), true));
  ASSERT_FALSE(before.open().empty()) << "the followed log is not in the audit log as started";

  const auto t0 = Clock::now();
  ASSERT_EQ(c.invoke("disconnect_context", bj::object{{"id", ctx}}), bj::value(nullptr));
  ASSERT_TRUE(reaches(c, v, "ended", 5s)) << v.state() << " " << v.message();
  orvu_test::StreamAudit after;
  do {
    after = audit();
    if (after.open().empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() - t0 < 5s);
  EXPECT_TRUE(after.open().empty()) << after.open().size() << " log requests still open";
}

// Two pages of one process (two bridge connections), each with a viewer of
// the same followed log: the second joins the first's stream, and each page
// stops only its own viewer.
TEST(LogCommandsCluster, JoinedViewersOnTwoPagesStopOneByOne) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string ns = p.ns;
  logsrc(ns, "app", "shared", "zero\n");
  App app;
  auto& c = *app.client;
  auto second = c.open_page();
  ASSERT_TRUE(second) << second.error();
  auto& c2 = **second;
  const std::string ctx = app.ids.at("admin");
  auto has = [](const std::string& text) {
    return [text](const Viewer& v) {
      for (const auto& [seq, t] : v.lines)
        if (t == text) return true;
      return false;
    };
  };

  Viewer a = start(c, ctx, request(ns, "app", "shared", true));
  ASSERT_TRUE(read_until(c, a, has("zero"))) << a.state();
  bj::object tail = request(ns, "app", "shared", true);
  tail["tailLines"] = 0;
  Viewer b = start(c2, ctx, tail);
  EXPECT_EQ(b.id, a.id) << "a followed request differing only in tailLines joins";
  EXPECT_EQ(b.start_status, (bj::value{{"state", "streaming"}}));
  logsrc(ns, "app", "shared", "one\n");
  ASSERT_TRUE(read_until(c, a, has("one")));
  ASSERT_TRUE(read_until(c2, b, has("one")));

  // The second page stops its viewer by its channel; the first keeps receiving.
  EXPECT_EQ(c2.invoke("stop_logs", bj::object{{"context", ctx},
                                              {"session", b.id},
                                              {"channel", BridgeClient::channel_arg(b.callback)}}),
            bj::value(nullptr));
  logsrc(ns, "app", "shared", "two\n");
  ASSERT_TRUE(read_until(c, a, has("two"))) << "the first page's viewer stopped receiving";
  // The last viewer's stop (without a channel: the only one left) ends the stream.
  EXPECT_EQ(c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", a.id}}), bj::value(nullptr));
  EXPECT_EQ(c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", a.id}, {"active", true}}),
            bj::value(nullptr));
}

TEST(LogCommandsCluster, PreviousRunIsReadOnlyWhenThereIsOne) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string ns = p.ns;
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  bj::object previous = request(ns, "app", "restarts", false);
  previous["previous"] = true;

  // No previous run yet: the agent's 400 with its message.
  Viewer none = start(c, ctx, previous);
  ASSERT_TRUE(reaches(c, none, "failed")) << none.state();
  EXPECT_EQ(none.message().rfind("Logs nicht verfuegbar: ", 0), 0u) << none.message();
  EXPECT_GT(none.message().size(), std::string("Logs nicht verfuegbar: ").size()) << "the server's message is missing";

  logsrc(ns, "app", "restarts", "old run\n");
  logsrc(ns, "app", "restarts", "new run\n", "--restart");
  Viewer v = start(c, ctx, previous);
  ASSERT_NE(v.id, none.id) << "a request that does not follow never joins";
  ASSERT_TRUE(read_until(c, v, [](const Viewer& x) { return x.state() == "ended" && !x.lines.empty(); }))
      << v.state() << " " << v.message();
  EXPECT_EQ(texts(v), std::vector<std::string>{"old run"});
}

// pod_containers of the fixture's pod "app" (containers, then the init
// container), and of a pod "gone" that nobody made (the request's error).
void expect_containers_of_app_and_not_of_gone(BridgeClient& c, const std::string& ctx, const std::string& ns) {
  auto names = c.invoke("pod_containers", bj::object{{"context", ctx}, {"namespace", ns}, {"pod", "app"}});
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (bj::value{"main", "side", "shared", "restarts", "setup"}));
  auto missing = c.invoke("pod_containers", bj::object{{"context", ctx}, {"namespace", ns}, {"pod", "gone"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Container von gone nicht abrufbar: ", 0), 0u) << missing.error();
}

TEST(LogCommandsCluster, PodContainersListsContainersThenInitContainers) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  expect_containers_of_app_and_not_of_gone(c, ctx, p.ns);
}

// The Pod a running watch holds answers without a request: with the API
// server cut off after a Pod list loaded, the stored pod still lists its
// containers, while a pod the store lacks fails with the request's error.
TEST(LogCommandsCluster, PodContainersReadsTheWatchedPodFirst) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string server = cluster()->vars.at("CLUSTER_SERVER");
  const auto colon = server.rfind(':');
  test_relay::Relay relay(std::stoi(server.substr(colon + 1)));
  orvu_test::TempDir dir;
  std::string kubeconfig = orvu_test::slurp(cluster()->dir / "kubeconfig");
  for (auto at = kubeconfig.find(server); at != std::string::npos; at = kubeconfig.find(server, at))
    kubeconfig.replace(at, server.size(), server.substr(0, colon + 1) + std::to_string(relay.port()));
  orvu_test::spit(dir.path() / "kubeconfig", kubeconfig);
  App app(dir.path() / "kubeconfig");
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  const bj::object target{{"context", ctx},
                          {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                          {"scope", {{"kind", "namespace"}, {"namespace", p.ns}}}};
  auto listed = orvu_test::watch_until_listed(c, target, "app");
  ASSERT_TRUE(listed) << listed.error();

  relay.pause();
  expect_containers_of_app_and_not_of_gone(c, ctx, p.ns);
  relay.resume();
}

}  // namespace
