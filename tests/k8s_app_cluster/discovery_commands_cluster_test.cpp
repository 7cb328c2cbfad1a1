// api_resources through the real executable (--serve, the bridge test
// client) against the local test cluster. ORVU_TEST_CLUSTER names the
// directory that tests/cluster/up wrote; without it the tests are skipped,
// except in CI (CI=true), where they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/bridge_client.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;

using orvu_test::cluster;

struct Home {
  fs::path path = fs::temp_directory_path() / ("orvu-discovery-" + std::to_string(::getpid()));
  Home() {
    fs::remove_all(path);
    fs::create_directories(path / ".kube");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// contextName -> {id, status} from list_contexts.
std::map<std::string, std::pair<std::string, std::string>> contexts(BridgeClient& b) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto list = b.invoke("list_contexts");
  EXPECT_TRUE(list) << (list ? "" : list.error());
  if (!list) return out;
  for (const auto& e : list->at("contexts").as_array())
    out[std::string(e.at("contextName").as_string())] = {std::string(e.at("id").as_string()),
                                                         std::string(e.at("status").as_string())};
  return out;
}

TEST(DiscoveryCommandsCluster, ApiResourcesConnectsOnFirstUseAndAnswersTheKindsInKeyOrder) {
  REQUIRE_CLUSTER();
  const auto& c = *cluster();
  Home home;
  std::ofstream(home.path / ".kube/config")
      << "apiVersion: v1\nkind: Config\nclusters:\n"
         "- name: orvu-test\n  cluster:\n    server: " << c.vars.at("CLUSTER_SERVER")
      << "\n    certificate-authority: " << c.vars.at("CLUSTER_CA") << "\n"
      << "users:\n"
         "- name: admin\n  user:\n    client-certificate: " << (c.dir / "pki/admin.crt").string()
      << "\n    client-key: " << (c.dir / "pki/admin.key").string() << "\n"
      << "- name: bad-token\n  user:\n    token: not-a-token-of-this-cluster\n"
         "contexts:\n"
         "- name: admin\n  context: {cluster: orvu-test, user: admin}\n"
         "- name: bad-token\n  context: {cluster: orvu-test, user: bad-token}\n";
  orvu_test::ServeProcess opts;
  opts.home = home.path;
  opts.env = {{"KUBECONFIG", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", ""}};
  auto started = BridgeClient::start(std::move(opts));
  ASSERT_TRUE(started) << started.error();
  auto& b = **started;
  auto ids = contexts(b);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(ids.at("admin").second, "disconnected");
  const std::string admin = ids.at("admin").first;

  // The first call connects the context.
  auto kinds = b.invoke("api_resources", bj::object{{"context", admin}, {"refresh", false}});
  ASSERT_TRUE(kinds) << kinds.error();
  EXPECT_EQ(contexts(b).at("admin").second, "connected");
  ASSERT_TRUE(kinds->is_array());
  ASSERT_FALSE(kinds->as_array().empty());
  const std::vector<std::string> keys = {"group", "version", "kind", "plural", "namespaced"};
  bool pod = false;
  for (const auto& k : kinds->as_array()) {
    std::vector<std::string> seen;
    for (const auto& kv : k.as_object()) seen.emplace_back(kv.key());
    ASSERT_EQ(seen, keys) << bj::serialize(k);
    if (bj::serialize(k) == R"({"group":"","version":"v1","kind":"Pod","plural":"pods","namespaced":true})") pod = true;
  }
  EXPECT_TRUE(pod);
  EXPECT_EQ(kinds->as_array().front().at("group"), "");

  // A refresh answers the same form.
  auto refreshed = b.invoke("api_resources", bj::object{{"context", admin}, {"refresh", true}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  ASSERT_TRUE(refreshed->is_array());
  EXPECT_EQ(refreshed->as_array().front(), kinds->as_array().front());

  // Bad input and failures answer one text each.
  struct Case {
    bj::value args;
    std::string error;
  };
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {bj::object{{"context", admin}},
       "invalid args `refresh` for command `api_resources`: command api_resources missing required key refresh"},
      {bj::object{{"refresh", false}},
       "invalid args `context` for command `api_resources`: command api_resources missing required key context"},
      {bj::object{{"context", unknown}, {"refresh", false}}, "unknown context: " + unknown},
      {bj::object{{"context", ids.at("bad-token").first}, {"refresh", false}},
       "Connection to context bad-token failed: Die Anmeldung ist abgelaufen. Melde dich mit `dem Anmeldewerkzeug` neu "
       "an und verbinde danach erneut.\n\nnot authenticated (401) — credentials expired?"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(bj::serialize(k.args));
    auto r = b.invoke("api_resources", k.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  auto wrong_type = b.invoke("api_resources", bj::object{{"context", admin}, {"refresh", "yes"}});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().rfind("invalid args `refresh` for command `api_resources`: ", 0), 0u)
      << wrong_type.error();
}

}  // namespace
