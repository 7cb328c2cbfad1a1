// connect_context and disconnect_context through the real executable
// (--serve, the bridge test client) against the local test cluster, with a
// real SOCKS5 proxy (microsocks) on loopback. ORVU_TEST_CLUSTER names the
// directory that tests/cluster/up wrote; without it the tests are skipped,
// except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/kube/kubeconfig.hpp"
#include "support/bridge_client.hpp"
#include "support/microsocks.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::spit;
using orvu_test::spit_executable;

// The test cluster, when it has the limited user's token.
const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && !orvu_test::cluster()->user_token("limited").empty();
  return usable ? orvu_test::cluster() : nullptr;
}

using orvu_test::Microsocks;

struct Home {
  fs::path path = fs::temp_directory_path() / ("orvu-session-serve-" + std::to_string(::getpid()));
  Home() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Home() { fs::remove_all(path); }
};

std::string credential_script(const std::string& token) {
  return "#!/bin/sh\nprintf '%s\\n' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
         "\"status\":{\"token\":\"" +
         token + "\"}}'\n";
}

// The default kubeconfig of the home: users with a token, a refused token,
// an exec plugin named aws with a refused token, a plugin that is missing;
// a context behind an http proxy.
void write_kubeconfig(const Home& home) {
  const auto& c = *cluster();
  fs::path bin = home.path / "bin";
  spit_executable(bin / "usr/local/bin/aws", credential_script("expired-sso-token"));
  auto exec_user = [](const std::string& name, const fs::path& command) {
    return "- name: " + name + "\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " +
           command.string() + "\n      interactiveMode: Never\n";
  };
  std::string server = c.vars.at("CLUSTER_SERVER"), ca = c.vars.at("CLUSTER_CA");
  spit(home.path / ".kube/config",
       "apiVersion: v1\nkind: Config\nclusters:\n"
       "- name: orvu-test\n  cluster:\n    server: " + server + "\n    certificate-authority: " + ca + "\n"
       "- name: via-http\n  cluster:\n    server: " + server + "\n    certificate-authority: " + ca +
           "\n    proxy-url: http://127.0.0.1:3128\n"
       "users:\n"
       "- name: limited\n  user:\n    token: " + c.user_token("limited") + "\n"
       "- name: bad-token\n  user:\n    token: not-a-token-of-this-cluster\n" +
           exec_user("exec-aws", bin / "usr/local/bin/aws") + exec_user("exec-missing", bin / "no-such-plugin") +
           "contexts:\n"
           "- name: limited\n  context: {cluster: orvu-test, user: limited, namespace: team-a}\n"
           "- name: bad-token\n  context: {cluster: orvu-test, user: bad-token}\n"
           "- name: exec-aws\n  context: {cluster: orvu-test, user: exec-aws}\n"
           "- name: exec-missing\n  context: {cluster: orvu-test, user: exec-missing}\n"
           "- name: via-http\n  context: {cluster: via-http, user: limited}\n");
}

// contextName -> {id, status} from list_contexts.
std::map<std::string, std::pair<std::string, std::string>> contexts(BridgeClient& b) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto list = b.invoke("list_contexts");
  EXPECT_TRUE(list) << (list ? "" : list.error());
  if (!list) return out;
  for (const auto& e : list->at("contexts").as_array()) {
    const auto& o = e.as_object();
    out[std::string(o.at("contextName").as_string())] = {std::string(o.at("id").as_string()),
                                                         std::string(o.at("status").as_string())};
  }
  return out;
}

std::string status_of(BridgeClient& b, const std::string& name) { return contexts(b)[name].second; }

std::size_t lines_with(const BridgeClient& b, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : b.stdout_lines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

TEST(SessionServe, ConnectAndDisconnectThroughTheBridge) {
  REQUIRE_CLUSTER();
  Home home;
  write_kubeconfig(home);
  Microsocks proxy(home.path / "microsocks.log");
  orvu_test::ServeProcess opts;
  opts.home = home.path;
  opts.xdg_config_home = home.path / "config";
  // An empty HTTPS_PROXY gives way to https_proxy: every context without a
  // proxy of its own goes through the SOCKS5 proxy.
  opts.env = {{"KUBECONFIG", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", proxy.url()}};
  auto started = BridgeClient::start(std::move(opts));
  ASSERT_TRUE(started) << started.error();
  auto& b = **started;

  auto ids = contexts(b);
  ASSERT_EQ(ids.size(), 5u);
  for (const auto& [name, entry] : ids) EXPECT_EQ(entry.second, "disconnected") << name;
  auto id = [&](const std::string& name) { return bj::value{{"id", ids.at(name).first}}; };

  // A connect answers ConnectionInfo, with its keys in order.
  auto info = b.invoke("connect_context", id("limited"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(bj::serialize(*info), R"({"defaultNamespace":"team-a","permissionsComplete":true})");
  EXPECT_EQ(status_of(b, "limited"), "connected");
  EXPECT_NE(proxy.log().find("connected to 127.0.0.1:" + cluster()->vars.at("CLUSTER_API_PORT")), std::string::npos);
  ASSERT_TRUE(b.wait_for_line("INFO k8s_core::session: verbunden context=limited namespace=team-a "
                              "permissions_complete=true"));

  // Connected already: the same answer, no second connect.
  auto again = b.invoke("connect_context", id("limited"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *info);
  EXPECT_EQ(lines_with(b, "verbunden context=limited"), 1u);

  // A plugin that cannot run gives no credential, so the server is never
  // asked: the connect fails with the tool-missing hint.
  const std::string plugin = (home.path / "bin/no-such-plugin").string();
  auto missing = b.invoke("connect_context", id("exec-missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Connection to context exec-missing failed: `" + plugin +
                "` wurde nicht gefunden. Die Kubeconfig holt die Zugangsdaten über dieses Kommando; es muss installiert "
                "und im PATH sein. Ist es im Terminal vorhanden, aber hier nicht, hilft ein Neustart der Anwendung -- "
                "sie liest den PATH der Login-Shell beim Start.\n\nexec credential plugin `" +
                plugin + "` of user \"exec-missing\" failed: executable `" + plugin +
                "` not found in PATH (No such file or directory)");
  EXPECT_EQ(status_of(b, "exec-missing"), "error");

  // Refused credentials: the login hints, German in the English interface,
  // and the context named once.
  for (const auto& [name, login] : std::vector<std::pair<std::string, std::string>>{
           {"exec-aws", "aws sso login"}, {"bad-token", "dem Anmeldewerkzeug"}}) {
    auto refused = b.invoke("connect_context", id(name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "Connection to context " + name + " failed: Die Anmeldung ist abgelaufen. Melde dich mit `" +
                                   login + "` neu an und verbinde danach erneut.\n\nnot authenticated (401) — "
                                   "credentials expired?");
    EXPECT_EQ(status_of(b, name), "error");
  }

  // An http proxy in the kubeconfig is refused by the client.
  auto http = b.invoke("connect_context", id("via-http"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "Connection to context via-http failed: proxy http://127.0.0.1:3128 is not supported: only "
                          "socks5 proxies can carry Kubernetes API connections");
  EXPECT_EQ(status_of(b, "via-http"), "error");

  // An id no kubeconfig defines: its text, no status anywhere.
  auto unknown = b.invoke("connect_context", bj::value{{"id", "0123456789abcdef0123456789abcdef"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown context: 0123456789abcdef0123456789abcdef");

  // Disconnect: null, the status at once, one record; again: null, nothing.
  auto off = b.invoke("disconnect_context", id("limited"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->is_null());
  EXPECT_EQ(status_of(b, "limited"), "disconnected");
  ASSERT_TRUE(b.wait_for_line("INFO k8s_core::session: disconnected id=" + ids.at("limited").first));
  auto off_again = b.invoke("disconnect_context", id("limited"));
  ASSERT_TRUE(off_again) << off_again.error();
  EXPECT_TRUE(off_again->is_null());
  auto never = b.invoke("disconnect_context", id("bad-token"));
  ASSERT_TRUE(never && never->is_null());
  EXPECT_EQ(status_of(b, "bad-token"), "error");
  EXPECT_EQ(lines_with(b, "k8s_core::session: disconnected"), 1u);

  // The next connect starts a new session.
  auto back = b.invoke("connect_context", id("limited"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *info);
  ASSERT_TRUE(b.wait_for_lines("verbunden context=limited", 2)) << "the second connect's record";
  EXPECT_EQ(lines_with(b, "verbunden context=limited"), 2u);
  EXPECT_EQ(status_of(b, "limited"), "connected");
}

}  // namespace
