// set_prometheus_token and test_prometheus from the outside: the real program in --serve mode
// with its own private keyring (tests/keyring), entries read back with
// secret-tool; a stopped keyring and a missing session bus give the store's
// text; the token reaches no log line and no file.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/http_test_server.hpp"
#include "support/keyring_fixture.hpp"
#include "support/prometheus_fixture.hpp"
#include "support/serve_home.hpp"

namespace {

namespace bj = boost::json;
using orvu_test::KeyringFixture;

const std::string kCurrent = "dev.zelto.orvu.k8s.prometheus";
const std::string kOld = "dev.zelto.orvu.prometheus";

std::unique_ptr<KeyringFixture> keyring() {
  std::string error;
  auto k = KeyringFixture::start(error);
  EXPECT_TRUE(k) << error;
  return k;
}

bool any_file_contains(const std::filesystem::path& dir, const std::string& text) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file() && orvu_test::slurp(f.path()).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PrometheusTokenServe, StoresTrimmedAndRemovesThroughTheBridge) {
  auto k = keyring();
  ASSERT_TRUE(k);
  k->seed(kOld, "ctx1", "old-token");
  orvu_test::ServeHome home;
  auto env = k->env();
  env.emplace_back("ORVU_LOG", "trace");
  auto c = home.start(env);
  ASSERT_TRUE(c);
  const std::string token = "tok-8c1f-secret";

  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", " " + token + " "}}), bj::value(true));
  EXPECT_EQ(k->lookup(kCurrent, "ctx1"), token);
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", "   "}}), bj::value(false));
  EXPECT_FALSE(k->lookup(kCurrent, "ctx1").has_value());
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", token}}), bj::value(true));
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", nullptr}}), bj::value(false));
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}}), bj::value(false));
  EXPECT_FALSE(k->lookup(kCurrent, "ctx1").has_value());
  EXPECT_EQ(k->lookup(kOld, "ctx1"), "old-token") << "the old entry is left alone";
  // Any id is taken as it is.
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "no such context"}, {"token", token}}),
            bj::value(true));
  EXPECT_EQ(k->lookup(kCurrent, "no such context"), token);

  for (const auto& l : c->stdout_lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  for (const auto& l : c->stderr_lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  EXPECT_FALSE(any_file_contains(home.dir.path(), token));
}

TEST(PrometheusTokenServe, UnavailableStoreAnswersTheStoresText) {
  auto k = keyring();
  ASSERT_TRUE(k);
  k->stop_keyring();
  orvu_test::ServeHome home;
  struct Case {
    std::string name;
    orvu_test::EnvList env;
    std::string text;
  } cases[] = {
      {"stopped keyring", k->env(),
       "Schlüsselbund nicht verfügbar: The name org.freedesktop.secrets was not provided by any .service files"},
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvu-test-bus"}, {"DISPLAY", ""}},
       "Schlüsselbund nicht verfügbar: Could not connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = home.start(c.env);
    ASSERT_TRUE(client) << c.name;
    for (const char* lang : {"de", "en"}) {
      orvu_test::invoke_ok(*client, "set_language", {{"language", lang}});
      for (bj::value token : {bj::value("abc"), bj::value(nullptr)}) {
        auto r = client->invoke("set_prometheus_token", {{"id", "ctx1"}, {"token", token}});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name << " " << lang;
      }
    }
  }
}

// test_prometheus through the bridge: the probe's keys in order, every
// failure inside it, and only unreadable arguments failing the command. The
// routes that need no cluster: direct to a real Prometheus, and an own
// tunnel to a bastion that does not resolve (its message in the probe; no
// request may reach the loopback listener at its address).
TEST(PrometheusTestServe, ProbesByTheRouteAndReportsInsideTheProbe) {
  orvu_test::ExporterSpec spec;
  spec.pods = {{"shop", "web-1", 0, 42e6, 0, 0, 0}};
  orvu_test::Exporter exporter(spec);
  orvu_test::PrometheusFixture prom(exporter.port());
  prom.wait_for_query(
      "count(container_memory_working_set_bytes)", [](const std::string& b) { return b.find(R"("1"])") != std::string::npos; },
      "the exporter's memory series");
  auto hits = std::make_shared<std::atomic<int>>(0);
  test_http::Server listener([hits](test_http::ServerConn& c) {
    hits->fetch_add(1);
    c.write(test_http::response(200, "{}"));
  });
  auto k = keyring();
  ASSERT_TRUE(k);
  k->stop_keyring();
  orvu_test::ServeHome home;
  auto c = home.start(k->env());
  ASSERT_TRUE(c);
  orvu_test::invoke_ok(*c, "set_language", {{"language", "en"}});

  // Only the memory query: the exporter serves no counters with a history.
  bj::object memory_only{{"podMemory", "sum by (namespace, pod) (container_memory_working_set_bytes)"}};
  for (const char* q : {"podCpu", "nodeCpu", "nodeMemory", "podNetRx", "podNetTx", "nodeNetRx", "nodeNetTx",
                        "podFsUsed", "nodeFsUsed"})
    memory_only[q] = "";
  const bj::object tunnel{{"host", "bastion.example.invalid"}, {"user", "ops"}};
  struct Case {
    std::string what;
    bj::object prometheus;
    std::string probe;
    // The probe's text begins with `probe` and ends with `end` (a resolver's words vary).
    std::string end;
  } cases[] = {
      {"direct", {{"url", prom.url()}, {"throughTunnel", false}, {"queries", memory_only}},
       R"({"ok":true,"series":1,"message":null,"pendingHostKey":null})"},
      {"own tunnel to a bastion that does not resolve", {{"url", listener.url()}, {"tunnel", tunnel}, {"usesToken", true}},
       R"({"ok":false,"series":0,"message":"Connection to the bastion failed: )", R"(","pendingHostKey":null})"},
      {"token not readable", {{"url", listener.url()}, {"throughTunnel", false}, {"usesToken", true}},
       R"({"ok":false,"series":0,"message":"Schlüsselbund nicht verfügbar: The name org.freedesktop.secrets was not provided by any .service files","pendingHostKey":null})"},
      {"unsupported scheme", {{"url", "ftp://prometheus.example:9090"}, {"throughTunnel", false}},
       R"({"ok":false,"series":0,"message":"Scheme ftp is not supported — only http and https.","pendingHostKey":null})"},
  };
  for (const auto& t : cases) {
    auto r = c->invoke("test_prometheus", {{"id", "ctx1"}, {"prometheus", t.prometheus}});
    ASSERT_TRUE(r.has_value()) << t.what << ": " << r.error();
    const std::string probe = bj::serialize(*r);
    if (t.end.empty()) {
      EXPECT_EQ(probe, t.probe) << t.what;
    } else {
      EXPECT_TRUE(probe.starts_with(t.probe) && probe.ends_with(t.end)) << t.what << ": " << probe;
    }
  }
  EXPECT_EQ(hits->load(), 0) << "a request reached the listener";

  // Trust has a bastion only on the own route.
  for (bool through : {true, false}) {
    auto r = c->invoke("trust_prometheus_host_key",
                       {{"prometheus", bj::object{{"url", listener.url()}, {"throughTunnel", through}}}});
    ASSERT_FALSE(r.has_value()) << bj::serialize(*r);
    EXPECT_EQ(r.error(), "No dedicated bastion is configured for this Prometheus.");
  }

  // Arguments that cannot be read fail the command itself.
  for (const bj::object& args : {bj::object{{"id", "ctx1"}}, bj::object{{"id", "ctx1"}, {"prometheus", bj::object{}}},
                                 bj::object{{"id", "ctx1"}, {"prometheus", "http://x"}}}) {
    auto r = c->invoke("test_prometheus", args);
    EXPECT_FALSE(r.has_value()) << bj::serialize(args);
  }
}
