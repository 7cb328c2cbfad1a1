// The Prometheus client against a real Prometheus (Debian's prometheus,
// scraping an exporter this test runs every second), directly and through a
// real SOCKS5 proxy (microsocks); answers a real server cannot be made to
// give (a redirect, a hanging server, an error body with status 200) come
// from a scripted loopback server speaking HTTP/1.1.
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "k8s_core/prometheus.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/microsocks.hpp"
#include "support/prometheus_fixture.hpp"

namespace rt = platform::runtime;
using k8s_core::MetricsKey;
using k8s_core::MetricsList;
using k8s_core::Sample;
using namespace std::chrono_literals;

namespace {

// Shared by the exporter and the wait for rates. CPU is given in cores, so 0.25 is expected back
// as 250 millicores. The last two pods are the odd ones: one has only a file system value, the
// other has NaN as its memory. For nodes the last two numbers are file system size and free space,
// so node-a should report 100e9 - 40e9 = 60e9 bytes used.
orvu_test::ExporterSpec spec() {
  orvu_test::ExporterSpec s;
  s.pods = {
      {"shop", "web-1", 0.25, 64e6, 1000, 2000, 1e6},
      {"shop", "web-2", 1.5, 128e6, 10, 20, 2e6},
      {"jobs", "fs-only", 0, 0, 0, 0, 5e6, true},
      {"jobs", "nan-mem", 0.1, std::nan(""), 5, 5, 1e3},
  };
  s.nodes = {{"node-a", 2.0, 4e9, 5000, 6000, 100e9, 40e9}, {"node-b", 0.5, 1e9, 50, 60, 50e9, 45e9}};
  return s;
}

// Two results are nested: the outer one tells whether the task ended, the inner one whether the
// queries succeeded. Tests check the outer one first, since the inner one exists only then.
rt::Result<platform::Result<MetricsList>> run(const k8s_core::PrometheusSource& s) {
  return rt::block_on(rt::executor(), k8s_core::run_prometheus_query(s));
}

// Keys the samples by their text form, which also sorts them, so the whole key list can be
// compared in a fixed order.
std::map<std::string, Sample> by_text(const MetricsList& l) {
  std::map<std::string, Sample> m;
  for (const auto& [k, s] : l) m[k.text()] = s;
  return m;
}

// The configuration's queries are left as constructed, which gives the default set; tests that
// want others overwrite `queries` on the returned source before running it.
k8s_core::PrometheusSource build(const std::string& url, std::optional<std::string> proxy = std::nullopt,
                                 std::optional<std::string> token = std::nullopt) {
  k8s_core::PrometheusConfig c;
  c.url = url;
  std::optional<platform::creds::Secret> t;
  if (token) t.emplace(*token);
  auto s = k8s_core::build_prometheus_client(rt::executor(), c, std::move(proxy), std::move(t));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().describe());
  return std::move(*s);
}

// Waits until the rates over the exporter's cpu counters are defined for every
// object that has one (the pods but the file-system-only one, and the nodes).
void wait_for_rates(const orvu_test::PrometheusFixture& p, const orvu_test::ExporterSpec& s) {
  // For the spec above this is 2 nodes plus 3 pods, so the answer must contain "5"]. The opening
  // quote in the searched text keeps a count such as 15 from passing as 5.
  std::size_t n = s.nodes.size();
  for (const auto& pod : s.pods) n += pod.fs_only ? 0 : 1;
  p.wait_for_query(
      R"(count(rate(container_cpu_usage_seconds_total[2m])))",
      [n](const std::string& body) { return body.find("\"" + std::to_string(n) + "\"]") != std::string::npos; },
      "rates of all " + std::to_string(n) + " cpu counters");
}

// Rates are computed from scraped counters over a window and are not exact, so 5 percent either
// way is accepted: 250 passes from 237.5 to 262.5. Plain gauges are compared exactly instead. A
// wanted value of 0 would leave no tolerance at all.
void expect_near_rel(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, std::abs(want) * 0.05) << what;
}

// Requests as the scripted server saw them.
struct Seen {
  // Guards both vectors, which the server's handler fills while the test's client is running.
  // Entry i of each belongs to the same request, so they must be appended together under one lock.
  std::mutex m;
  std::vector<std::string> targets;
  std::vector<std::map<std::string, std::string>> headers;
};

}  // namespace

TEST(PrometheusServer, DefaultQueriesGiveTheExportersValues) {
  orvu_test::Exporter exporter(spec());
  // Three minutes of history: the two-minute rate windows are full at once.
  orvu_test::PrometheusFixture prom(exporter.port(), exporter.history(180));
  // History alone is not enough: the default queries use rates, and a counter whose rate is not
  // yet defined would be missing from the answer.
  wait_for_rates(prom, spec());
  // The process id in the name keeps test processes running at the same time from sharing a log.
  orvu_test::Microsocks socks(std::filesystem::temp_directory_path() /
                              ("orvu-prom-socks-" + std::to_string(::getpid()) + ".log"));

  for (bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through microsocks" : "direct");
    // Taken before the run, so each sample's time, in milliseconds since the epoch, must be at or
    // after it.
    auto before = std::chrono::system_clock::now();
    auto source = build(prom.url() + "/", through_proxy ? std::optional(socks.url()) : std::nullopt);
    auto r = run(source);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().describe();
    auto m = by_text(**r);

    std::vector<std::string> keys;
    for (const auto& [k, s] : m) keys.push_back(k);
    // The map sorts by text, so nodes come before pods. Comparing the whole list also shows that
    // no unexpected key was added.
    EXPECT_EQ(keys, (std::vector<std::string>{"node/node-a", "node/node-b", "pod/jobs/fs-only", "pod/jobs/nan-mem",
                                               "pod/shop/web-1", "pod/shop/web-2"}));
    const auto& w1 = m["pod/shop/web-1"];
    expect_near_rel(w1.cpu_millis, 250, "web-1 cpu millicores");
    EXPECT_EQ(w1.memory_bytes, 64e6);
    // A missing network value becomes -1, which lies far outside the range of 950 to 1050, so
    // absence fails the check instead of crashing it.
    expect_near_rel(w1.net_rx_bytes.value_or(-1), 1000, "web-1 rx");
    expect_near_rel(w1.net_tx_bytes.value_or(-1), 2000, "web-1 tx");
    EXPECT_EQ(w1.fs_used_bytes, 1e6);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(w1.at, static_cast<std::uint64_t>(ms));
    expect_near_rel(m["pod/shop/web-2"].cpu_millis, 1500, "web-2 cpu millicores");

    // Named only by the file system query.
    EXPECT_EQ(m["pod/jobs/fs-only"], (Sample{w1.at, 0, 0, std::nullopt, std::nullopt, 5e6}));
    // Its memory is NaN: everything but memory is there.
    EXPECT_EQ(m["pod/jobs/nan-mem"].memory_bytes, 0);
    expect_near_rel(m["pod/jobs/nan-mem"].cpu_millis, 100, "nan-mem cpu");

    const auto& a = m["node/node-a"];
    expect_near_rel(a.cpu_millis, 2000, "node-a cpu millicores");
    EXPECT_EQ(a.memory_bytes, 4e9);
    expect_near_rel(a.net_rx_bytes.value_or(-1), 5000, "node-a rx");
    expect_near_rel(a.net_tx_bytes.value_or(-1), 6000, "node-a tx");
    // Size minus free space: 100e9 - 40e9. For node-b below it is 50e9 - 45e9 = 5e9.
    EXPECT_EQ(a.fs_used_bytes, 60e9);
    EXPECT_EQ(m["node/node-b"].fs_used_bytes, 5e9);
  }
  // Without this, a client that ignored the proxy setting would pass the second round too, as
  // Prometheus is also reachable directly.
  EXPECT_NE(socks.log().find("127.0.0.1"), std::string::npos) << "the proxied run went through microsocks";
}

TEST(PrometheusServer, NaNOnlyKeyIsLeftOut) {
  orvu_test::ExporterSpec s;
  s.pods = {{"a", "only-nan", 0, std::nan(""), 0, 0, 0}, {"a", "fine", 0, 5, 0, 0, 0}};
  orvu_test::Exporter exporter(s);
  orvu_test::PrometheusFixture prom(exporter.port());
  // Both series, the NaN one included, must be stored first. Otherwise the missing key could
  // merely mean that its pod had not been scraped yet.
  prom.wait_for_query(
      "count(container_memory_working_set_bytes)", [](const std::string& b) { return b.find(R"("2"])") != std::string::npos; },
      "both memory series scraped");
  auto source = build(prom.url());
  k8s_core::PrometheusQueries q;  // every other query blank
  q.pod_memory = k8s_core::default_prometheus_queries().pod_memory;
  // Queries are read from the source when it is run, so they can be replaced after the client is
  // built. The next test relies on this to reuse one source for three runs.
  source.queries = q;
  auto r = run(source);
  ASSERT_TRUE(r.has_value() && r->has_value());
  auto m = by_text(**r);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("pod/a/fine"));
}

TEST(PrometheusServer, QueriesMatchingNothingAndRangeResults) {
  orvu_test::Exporter exporter(spec());
  orvu_test::PrometheusFixture prom(exporter.port());
  prom.wait_for_query("up", [](const std::string& b) { return b.find(R"("1"])") != std::string::npos; },
                      "the exporter scraped");
  auto source = build(prom.url());
  k8s_core::PrometheusQueries q;
  q.pod_cpu = "no_such_metric";
  source.queries = q;
  auto r = run(source);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // A metric name that does not exist is a valid query with an empty vector as its answer, so this
  // is a success with no entries and not an error.
  EXPECT_TRUE((*r)->empty());

  q.pod_cpu = "up[1m]";  // a range: a matrix answer
  source.queries = q;
  r = run(source);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().key, "prom.parse");

  q.pod_cpu = "sum(";  // Prometheus refuses it with 400
  source.queries = q;
  r = run(source);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().key, "prom.status");
  EXPECT_EQ(r->error().param("status"), "400");
}

TEST(PrometheusServer, RequestsCarryTokenNoUserAgentAndKeepTheBasePath) {
  Seen seen;
  test_http::Server server([&](test_http::ServerConn& c) {
    // Loops because one connection may carry several requests; it ends when reading gives no
    // further request.
    while (auto req = c.read()) {
      {
        std::lock_guard lock(seen.m);
        seen.targets.emplace_back(req->target());
        std::map<std::string, std::string> h;
        // Names are stored as they were sent and looked up by exact case below.
        for (const auto& f : *req) h[std::string(f.name_string())] = std::string(f.value());
        seen.headers.push_back(std::move(h));
      }
      if (!c.write(test_http::response(200, R"({"status":"success","data":{"resultType":"vector","result":[]}})")))
        return;
    }
  });
  // Blanks around the address and the slashes at its end must go, while the path itself stays: the
  // requests below are expected under /prom/base.
  auto source = build("  " + server.url() + "/prom/base///  ", std::nullopt, "s3cr3t-token");
  auto r = run(source);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !*r ? r->error().describe() : "");
  std::lock_guard lock(seen.m);
  // One request for each of the ten default queries. This must stop the test on failure, because
  // the loop below indexes up to 9.
  ASSERT_EQ(seen.targets.size(), 10u);
  const auto d = k8s_core::default_prometheus_queries();
  // The order in which the run sends its queries, pods before nodes. Reordering them in the client
  // breaks this test and also the count of requests in the next one.
  const std::string order[] = {d.pod_cpu,     d.pod_memory,  d.pod_net_rx,  d.pod_net_tx,  d.pod_fs_used,
                               d.node_cpu,    d.node_memory, d.node_net_rx, d.node_net_tx, d.node_fs_used};
  for (std::size_t i = 0; i < 10; ++i) {
    // An empty base leaves just the path and query, such as /api/v1/query?query=..., to which the
    // base path is then prepended.
    auto want = k8s_core::prometheus_query_url("", order[i]);
    EXPECT_EQ(seen.targets[i], "/prom/base" + want) << i;
    EXPECT_EQ(seen.headers[i]["Authorization"], "Bearer s3cr3t-token") << i;
    EXPECT_FALSE(seen.headers[i].contains("User-Agent")) << i;
  }
}

TEST(PrometheusServer, FailuresEndTheRunWithTheirKey) {
  std::atomic<int> requests{0};
  // Answers by path: the query text names the case.
  test_http::Server server([&](test_http::ServerConn& c) {
    while (auto req = c.read()) {
      ++requests;
      std::string t(req->target());
      std::string answer;
      // The target holds the encoded query, and plain words like these are unchanged by the
      // encoding, so a simple search finds them.
      if (t.find("redirect") != std::string::npos)
        answer = test_http::response(302, "", "Location: /elsewhere\r\n");
      else if (t.find("unauthorized") != std::string::npos)
        answer = test_http::response(401, "no");
      else if (t.find("errorbody") != std::string::npos)
        answer = test_http::response(200, R"({"status":"error","errorType":"bad_data","error":"x"})");
      else if (t.find("hang") != std::string::npos) {
        // Sends nothing and holds the connection until the client gives up, so the run can end
        // only through its request timeout.
        c.wait_closed();
        return;
      } else
        answer = test_http::response(200, R"({"data":{"result":[]}})");
      if (!c.write(answer)) return;
    }
  });
  struct Case {
    std::string query;
    std::string key;
    std::string param;
  } cases[] = {
      {"redirect", "prom.status", "302"},
      {"unauthorized", "prom.status", "401"},
      {"errorbody", "prom.parse", ""},
      {"hang", "prom.request", ""},
  };
  for (const auto& c : cases) {
    auto source = build(server.url());
    // Shortened from the default so that the hanging case ends quickly.
    source.request_timeout = 500ms;
    k8s_core::PrometheusQueries q;
    // The failing query is placed second. The first gets a good, empty answer, and node_cpu comes
    // later in the sending order, so it must not be reached.
    q.pod_cpu = "first";
    q.pod_memory = c.query;
    q.node_cpu = "never-sent";
    source.queries = q;
    int before = requests;
    auto r = run(source);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << c.query;
    EXPECT_EQ(r->error().key, c.key) << c.query;
    if (!c.param.empty()) {
      EXPECT_EQ(r->error().param("status"), c.param) << c.query;
    }
    // One request for "first" and one for the failing query. A third would mean that the run went
    // on, tried again, or followed the redirect, whose relative target leads back to this same
    // server.
    EXPECT_EQ(requests - before, 2) << c.query << ": the run ends at the failing query";
  }

  // Nothing listens: a transport failure.
  auto closed = build("http://127.0.0.1:" + std::to_string(orvu_test::free_port()));
  auto r = run(closed);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().key, "prom.request");
}

TEST(PrometheusServer, BlankQueriesSendNothingAndBadTokensNeverLeave) {
  std::atomic<int> requests{0};
  test_http::Server server([&](test_http::ServerConn& c) {
    while (auto req = c.read()) {
      ++requests;
      if (!c.write(test_http::response(200, R"({"data":{"result":[]}})"))) return;
    }
  });
  auto source = build(server.url());
  k8s_core::PrometheusQueries blank;
  // Text made of blanks, tabs or line breaks counts as blank, just like empty text. The first and
  // the last query of the sending order are used here.
  blank.pod_cpu = "  ";
  blank.node_fs_used = "\t\n";
  source.queries = blank;
  auto r = run(source);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE((*r)->empty());
  EXPECT_EQ(requests, 0);

  // A line break cannot be part of a header value. Building still succeeds; the error appears when
  // the source is run, before any request reaches the server, so the count stays at 0.
  auto broken = build(server.url(), std::nullopt, "line\nbreak");
  r = run(broken);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().key, "prom.request");
  // The second half of the token is searched for, since the message may be logged or shown and
  // must not carry the secret.
  EXPECT_EQ(r->error().param("error").find("break"), std::string::npos) << "no part of the token in the text";
  EXPECT_EQ(requests, 0);
}
