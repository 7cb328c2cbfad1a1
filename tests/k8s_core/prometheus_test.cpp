// The Prometheus client without a server: addresses as the URL Standard reads
// them, the query address, and the reading and merging of query answers.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "k8s_core/prometheus.hpp"
#include "k8s_core/prometheus_url.hpp"
#include "platform/runtime.hpp"

using k8s_core::MetricsKey;
using k8s_core::MetricsMap;
using k8s_core::QueryField;
using k8s_core::Sample;

namespace {

k8s_core::PrometheusConfig config(std::string url) {
  k8s_core::PrometheusConfig c;
  c.url = std::move(url);
  return c;
}

}  // namespace

TEST(PrometheusClient, AddressesFollowTheUrlStandard) {
  struct Case {
    std::string url;
    std::string key;        // empty: built
    std::string param;      // the error's parameter, or the built base
    std::string origin{};   // the client's origin when built
  } cases[] = {
      {"prometheus", "prom.urlNoScheme", "prometheus"},
      {"10.0.0.1:9090", "prom.urlNoScheme", "10.0.0.1:9090"},
      {"prometheus:9090", "prom.urlScheme", "prometheus"},
      {"localhost:9090/", "prom.urlScheme", "localhost"},
      {"ftp://prom.example", "prom.urlScheme", "ftp"},
      {"file:///etc/passwd", "prom.urlScheme", "file"},
      {"javascript:alert(1)", "prom.urlScheme", "javascript"},
      {"", "prom.urlInvalid", ""},
      {"   ", "prom.urlInvalid", ""},
      {":9090", "prom.urlInvalid", ":9090"},
      {"exa mple", "prom.urlInvalid", "exa mple"},
      {"[::1", "prom.urlInvalid", "[::1"},
      {"1.2.3.4.5", "prom.urlInvalid", "1.2.3.4.5"},
      {"http://", "prom.urlNoScheme", "http:"},
      {"HTTPS://Prom.Example:9443/", "", "HTTPS://Prom.Example:9443", "https://prom.example:9443"},
      {"  http://127.0.0.1:9090//  ", "", "http://127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"http://prom.example/prometheus/", "", "http://prom.example/prometheus", "http://prom.example"},
      {"http://127.1:80", "", "http://127.1:80", "http://127.0.0.1"},
      {"http://[::1]:9090", "", "http://[::1]:9090", "http://[::1]:9090"},
      {"https://prom.example:443", "", "https://prom.example:443", "https://prom.example"},
  };
  for (const auto& c : cases) {
    auto built = k8s_core::build_prometheus_client(platform::runtime::executor(), config(c.url), std::nullopt,
                                                   std::nullopt);
    if (c.key.empty()) {
      ASSERT_TRUE(built.has_value()) << c.url << ": " << built.error().describe();
      EXPECT_EQ(built->base, c.param) << c.url;
      EXPECT_EQ(built->client.origin().origin(), c.origin) << c.url;
      EXPECT_EQ(built->request_timeout, k8s_core::kPrometheusRequestTimeout);
    } else {
      ASSERT_FALSE(built.has_value()) << c.url;
      EXPECT_EQ(built.error().key, c.key) << c.url;
      // An unsupported scheme is reported under "scheme" with only the scheme's name; the other
      // address errors carry the text under "url".
      EXPECT_EQ(built.error().param(c.key == "prom.urlScheme" ? "scheme" : "url"), c.param) << c.url;
    }
  }
}

TEST(PrometheusClient, ProxyAddressesEitherWorkOrFailAsProxy) {
  // Building opens no connection that has to succeed: neither the host "p" nor a proxy on this
  // port needs to exist for the test to pass.
  auto ok = k8s_core::build_prometheus_client(platform::runtime::executor(), config("http://p:9090"),
                                              "socks5://127.0.0.1:1080", std::nullopt);
  EXPECT_TRUE(ok.has_value());
  for (std::string bad : {"ftp://127.0.0.1:21", "not a proxy"}) {
    auto r = k8s_core::build_prometheus_client(platform::runtime::executor(), config("http://p:9090"), bad,
                                               std::nullopt);
    ASSERT_FALSE(r.has_value()) << bad;
    // A bad proxy address is reported while building, under its own key, so it is not mistaken for
    // a fault in the Prometheus address.
    EXPECT_EQ(r.error().key, "prom.proxy") << bad;
    EXPECT_FALSE(r.error().param("error").empty()) << bad;
  }
}

TEST(PrometheusClient, QueryIsOneFormEncodedPair) {
  EXPECT_EQ(k8s_core::prometheus_query_url("http://h:1/base",
                                           R"(sum by (namespace, pod) (rate(x{container!="", pod!=""}[2m])) * 1000)"),
            "http://h:1/base/api/v1/query?query=sum+by+%28namespace%2C+pod%29+%28rate%28x%7Bcontainer%21%3D%22%22%2C+"
            "pod%21%3D%22%22%7D%5B2m%5D%29%29+*+1000");
  // In form encoding a letter, digit, "-", "_", "." and "*" stay as they are and a space becomes
  // "+". The tilde is escaped, unlike in ordinary URL encoding, and "ü" becomes its two UTF-8
  // bytes, C3 and BC. Escaping "&" and "=" keeps the query one single pair.
  EXPECT_EQ(k8s_core::prometheus_query_url("http://h", "a-b_c.d~ü&="), "http://h/api/v1/query?query=a-b_c.d%7E%C3%BC%26%3D");
}

TEST(PrometheusClient, AnswersMergeOneSamplePerKey) {
  MetricsMap m;
  // Only p1 and p2 leave a sample. The entry for p2 comes twice and the later value wins, 300 over
  // 1e2. An entry without a namespace, with a value that is not finite, or with text that is no
  // number is skipped without failing the rest.
  const std::string cpu = R"({"status":"success","data":{"resultType":"vector","result":[
    {"metric":{"namespace":"a","pod":"p1","instance":"x"},"value":[1.5,"250.5"]},
    {"metric":{"namespace":"a","pod":"p2"},"value":[1.5,"1e2"]},
    {"metric":{"namespace":"a","pod":"p2"},"value":[1.5,"300"]},
    {"metric":{"pod":"no-namespace"},"value":[1.5,"1"]},
    {"metric":{"namespace":"a","pod":"nan"},"value":[1.5,"NaN"]},
    {"metric":{"namespace":"a","pod":"inf"},"value":[1.5,"+Inf"]},
    {"metric":{"namespace":"a","pod":"neginf"},"value":[1.5,"-Inf"]},
    {"metric":{"namespace":"a","pod":"text"},"value":[1.5,"many"]}]}})";
  // The 42 is the time given to the samples; the time inside the answer, 1.5, is not used.
  ASSERT_TRUE(k8s_core::merge_query_answer(cpu, MetricsKey::Kind::Pod, QueryField::Cpu, 42, m).has_value());
  // Merged into the same map: p1 gains a file system value and keeps its CPU of 250.5, while
  // fs-only gets a new sample. Neither "status" nor "resultType" is present, and the answer is
  // still accepted.
  const std::string fs = R"({"data":{"result":[
    {"metric":{"namespace":"a","pod":"p1"},"value":[2,"10"]},
    {"metric":{"namespace":"b","pod":"fs-only"},"value":[2,"4096"]}]}})";
  ASSERT_TRUE(k8s_core::merge_query_answer(fs, MetricsKey::Kind::Pod, QueryField::FsUsed, 42, m).has_value());
  // For nodes only the "node" label makes the key; namespace and pod labels are ignored, and an
  // entry without a node is skipped.
  const std::string node = R"({"data":{"result":[
    {"metric":{"node":"n1","namespace":"ignored","pod":"ignored"},"value":[2,"8"]},
    {"metric":{"instance":"no-node"},"value":[2,"9"]}]}})";
  ASSERT_TRUE(k8s_core::merge_query_answer(node, MetricsKey::Kind::Node, QueryField::Memory, 42, m).has_value());

  MetricsMap want;
  // The fields are time, CPU millicores, memory, received, sent and file system use. CPU and
  // memory default to 0; the other three stay absent until a query gives them.
  want[MetricsKey::pod("a", "p1")] = Sample{42, 250.5, 0, std::nullopt, std::nullopt, 10};
  want[MetricsKey::pod("a", "p2")] = Sample{42, 300, 0, std::nullopt, std::nullopt, std::nullopt};
  want[MetricsKey::pod("b", "fs-only")] = Sample{42, 0, 0, std::nullopt, std::nullopt, 4096};
  want[MetricsKey::node("n1")] = Sample{42, 0, 8, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(m, want);
  EXPECT_EQ(MetricsKey::pod("a", "p1").text(), "pod/a/p1");
  EXPECT_EQ(MetricsKey::node("n1").text(), "node/n1");
}

TEST(PrometheusClient, AnswersThatAreNoVectorAreUnreadable) {
  // Here a wrong shape fails the whole answer, unlike an absent label or an unusable number, which
  // costs one entry. The shapes include a value with three parts, a time given as text, a pod
  // label that is a number, an entry without "metric" and a body that is not JSON.
  const char* bodies[] = {
      R"({"status":"error","errorType":"bad_data","error":"parse error"})",
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"pod":"p","namespace":"n"},"values":[[1,"1"],[2,"2"]]}]}})",
      R"({"status":"success","data":{"resultType":"scalar","result":[1,"1"]}})",
      R"({"data":{"result":[{"metric":{"pod":"p","namespace":"n"},"value":[1,"1",3]}]}})",
      R"({"data":{"result":[{"metric":{"pod":"p","namespace":"n"},"value":["1","1"]}]}})",
      R"({"data":{"result":[{"metric":{"pod":1,"namespace":"n"},"value":[1,"1"]}]}})",
      R"({"data":{"result":[{"value":[1,"1"]}]}})",
      R"({"data":{}})",
      R"([])",
      "<html>login</html>",
      "",
  };
  for (const char* body : bodies) {
    // A new map for each body, so that an entry left behind by one failed merge is seen at once
    // and blamed on the right body.
    MetricsMap m;
    auto r = k8s_core::merge_query_answer(body, MetricsKey::Kind::Pod, QueryField::Cpu, 1, m);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().key, "prom.parse") << body;
    EXPECT_FALSE(r.error().param("error").empty()) << body;
    EXPECT_TRUE(m.empty()) << body;
  }
}
