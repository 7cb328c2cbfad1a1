// The Prometheus client through a real nginx in front of a real Prometheus:
// TLS trusted through the platform's default trust (SSL_CERT_FILE naming the
// run's test CA), 401 without the right bearer token, and a 302 that is not
// followed.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "k8s_core/prometheus.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/nginx_fixture.hpp"
#include "support/prometheus_fixture.hpp"

namespace rt = platform::runtime;

namespace {

// Builds a client and runs its queries to the end on the calling thread. A build error and a query
// error come back the same way, so callers only look at one result. With `blank` set, the queries
// stay as default-constructed and none has text; otherwise only the pod memory query is filled in,
// so a run needs a single answer.
platform::Result<k8s_core::MetricsList> run(const std::string& url, std::optional<std::string> token,
                                            bool blank = false) {
  k8s_core::PrometheusConfig c;
  c.url = url;
  c.queries = k8s_core::PrometheusQueries{};
  if (!blank) c.queries.pod_memory = k8s_core::default_prometheus_queries().pod_memory;
  std::optional<platform::creds::Secret> t;
  if (token) t.emplace(*token);
  auto source = k8s_core::build_prometheus_client(rt::executor(), c, std::nullopt, std::move(t));
  if (!source) return std::unexpected(source.error());
  auto r = rt::block_on(rt::executor(), k8s_core::run_prometheus_query(*source));
  // The outer result belongs to the task and the inner one to the query. A task that did not
  // finish is flagged here and turned into an ordinary error, so the caller's own checks still
  // run.
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::unexpected(platform::Error::make("task failed"));
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The runtime's threads end with the test, and with them OpenSSL's per-thread state.
struct PrometheusNginx : ::testing::Test {
  void TearDown() override { rt::Runtime::shutdown_global(); }
};

}  // namespace

TEST_F(PrometheusNginx, BearerTokenTlsTrustAndNoRedirect) {
  orvu_test::ExporterSpec spec;
  spec.pods = {{"shop", "web-1", 0, 42e6, 0, 0, 0}};
  orvu_test::Exporter exporter(spec);
  orvu_test::PrometheusFixture prom(exporter.port());
  // The samples must be in Prometheus before the first query. A run against an empty store would
  // succeed with no entries, and the size check for the right token would fail.
  prom.wait_for_query(
      "count(container_memory_working_set_bytes)", [](const std::string& b) { return b.find(R"("1"])") != std::string::npos; },
      "the exporter's memory series");
  // Target of the redirect. It must exist before nginx is started, because its address is handed
  // to the nginx fixture, and its connection count later shows whether the client went there.
  test_http::Server elsewhere([](test_http::ServerConn& c) { c.write(test_http::response(200, "{}")); });
  orvu_test::NginxFixture nginx(prom.port(), "right-token", elsewhere.url() + "/elsewhere");

  {
    orvu_test::EnvVar trust("SSL_CERT_FILE", nginx.ca_file().string());
    struct Case {
      std::optional<std::string> token;
      std::string status;  // empty: the samples arrive
    } cases[] = {{std::nullopt, "401"}, {"wrong-token", "401"}, {"right-token", ""}};
    for (const auto& c : cases) {
      auto r = run(nginx.url() + "/", c.token);
      if (c.status.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().describe();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().first.text(), "pod/shop/web-1");
        EXPECT_EQ(r->front().second.memory_bytes, 42e6);
      } else {
        ASSERT_FALSE(r.has_value()) << c.token.value_or("no token");
        EXPECT_EQ(r.error().key, "prom.status");
        EXPECT_EQ(r.error().param("status"), c.status);
      }
    }

    // The base path is kept in front of the query path, so the request goes to
    // /moved/api/v1/query, the text looked for in the access log below.
    auto moved = run(nginx.url() + "/moved", "right-token");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().key, "prom.status");
    EXPECT_EQ(moved.error().param("status"), "302");
    EXPECT_EQ(elsewhere.connections(), 0) << "the redirect was followed";

    // nginx logs a request after answering it: the redirect's line comes first.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nginx.access_log().find("/moved/api/v1/query") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the redirect's line in nginx's access log";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted only once the redirect's line is in. If that line arrived after this count, the
    // blank run would seem to have sent a request.
    auto before = lines(nginx.access_log());
    auto blank = run(nginx.url(), "right-token", true);
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->empty());
    EXPECT_EQ(lines(nginx.access_log()), before) << "blank queries sent a request";
    EXPECT_EQ(nginx.access_log().find("right-token"), std::string::npos);
  }

  // Without the test CA in the trust, the server's certificate is refused.
  orvu_test::EnvVar no_trust("SSL_CERT_FILE", std::nullopt);
  // The token is the right one, so only the trust differs from the run that succeeded. No HTTP
  // status is ever received, hence prom.request and not prom.status.
  auto untrusted = run(nginx.url(), "right-token");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().key, "prom.request");
  EXPECT_NE(untrusted.error().param("error").find("certificate"), std::string::npos) << untrusted.error().describe();
}
