#include "platform/kube/kubeconfig.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "platform/http_test_server.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/client_config.hpp"

namespace kube = platform::kube;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {
const fs::path kDir = fs::path(ORVU_FIXTURES_DIR) / "kubeconfig";

kube::EnvLookup env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Kubeconfig, ReadsEveryField) {
  auto k = kube::read_kubeconfig(kDir / "full.yaml");
  ASSERT_TRUE(k) << k.error().describe();
  EXPECT_EQ(k->current_context, "dev");
  ASSERT_EQ(k->clusters.size(), 3u);
  const auto* dev = k->cluster("dev-cluster");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->server, "https://dev.example.test:6443");
  EXPECT_EQ(*dev->certificate_authority, (kDir / "certs/ca.crt").string());
  EXPECT_EQ(dev->tls_server_name, "api.dev.test");
  EXPECT_EQ(dev->proxy_url, "socks5://127.0.0.1:1080");
  EXPECT_TRUE(dev->disable_compression);
  EXPECT_EQ(bj::serialize(dev->extensions.at("client.authentication.k8s.io/exec")),
            R"({"audience":"dev","retries":3})");
  const auto* data = k->cluster("data-cluster");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data->certificate_authority_data,
            "-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(k->cluster("empty-cluster"));  // named without a body

  const auto* cert = k->user("cert-user");
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert->client_certificate, "/abs/client.crt");
  EXPECT_EQ(*cert->client_key, (kDir / "keys/client.key").string());
  const auto* tok = k->user("token-user");
  EXPECT_EQ(*tok->token, "abc");
  EXPECT_EQ(*tok->token_file, (kDir.parent_path() / "tokens/t").string());
  const auto* ex = k->user("exec-user");
  ASSERT_TRUE(ex && ex->exec);
  EXPECT_EQ(ex->exec->api_version, "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(ex->exec->command, (kDir / "bin/login-helper").string());
  EXPECT_EQ(ex->exec->args, (std::vector<std::string>{"get-token", "--x=1"}));
  ASSERT_EQ(ex->exec->env.size(), 1u);
  EXPECT_EQ(ex->exec->env[0], (std::pair<std::string, std::string>{"FOO", "bar"}));
  EXPECT_EQ(ex->exec->install_hint, "install login-helper");
  EXPECT_TRUE(ex->exec->provide_cluster_info);
  EXPECT_EQ(ex->exec->interactive_mode, "IfAvailable");
  EXPECT_EQ(k->user("bare-exec")->exec->command, "aws");  // a bare name stays for the PATH lookup
  EXPECT_EQ(*k->user("oidc-user")->auth_provider, "oidc");

  ASSERT_EQ(k->contexts.size(), 3u);
  EXPECT_FALSE(k->context("no-body"));
  EXPECT_EQ(k->context("dev")->namespace_, "team");
  EXPECT_EQ(k->context("data")->user, "token-user");
}

TEST(Kubeconfig, BadInputNamesTheField) {
  struct Case {
    std::string text;
    std::string field;  // empty: a YAML syntax error
  };
  std::vector<Case> cases = {
      {"users:\n- name: u\n  user:\n    token: [a, b]\n", "users[0].user.token"},
      {"clusters:\n- name: c\n  cluster:\n    server: x\n    insecure-skip-tls-verify: maybe\n",
       "clusters[0].cluster.insecure-skip-tls-verify"},
      {"clusters: {a: 1}\n", "clusters"},
      {"users:\n- name: u\n  user:\n    client-key-data: '%%%'\n", "users[0].user.client-key-data"},
      {"users:\n- name: u\n  user:\n    exec:\n      command: x\n      args: [{a: 1}]\n", "users[0].user.exec.args[0]"},
      {"contexts:\n- name: c\n  context: [1]\n", "contexts[0].context"},
      {"clusters: [\n", ""},
  };
  for (const auto& tc : cases) {
    auto k = kube::parse_kubeconfig(tc.text, "/tmp");
    ASSERT_FALSE(k) << tc.text;
    EXPECT_EQ(k.error().key, "kube.kubeconfig");
    EXPECT_EQ(k.error().param("field"), tc.field) << k.error().describe();
    EXPECT_EQ(k.error().detail.rfind("failed to parse kubeconfig YAML: ", 0), 0u) << k.error().detail;
    if (!tc.field.empty()) {
      EXPECT_NE(k.error().detail.find("`" + tc.field + "`"), std::string::npos);
    }
  }
  auto missing = kube::read_kubeconfig(kDir / "does-not-exist");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail.find("No such file or directory"), std::string::npos);
  auto docs = kube::parse_kubeconfig_documents("current-context: a\n---\ncurrent-context: b\n", "/");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].current_context, "b");
  EXPECT_TRUE(kube::parse_kubeconfig("", "/"));
}

TEST(ClientConfig, SelectionAndRules) {
  auto tmp = fs::temp_directory_path() / ("orvu-cc-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream(tmp / "ca.crt") << "CA PEM";
  std::ofstream(tmp / "tok") << "file-token\n";
  std::string base = R"(
current-context: a
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:6443", certificate-authority: ca.crt, tls-server-name: api.test}
- name: insecure
  cluster: {server: "https://127.0.0.1:6443", insecure-skip-tls-verify: true}
- name: both
  cluster: {server: "https://127.0.0.1:6443", insecure-skip-tls-verify: true, certificate-authority-data: Q0E=}
- name: badca
  cluster: {server: "https://127.0.0.1:6443", certificate-authority: missing.crt}
- name: proxied
  cluster: {server: "https://127.0.0.1:6443", proxy-url: "http://proxy:3128"}
- name: badurl
  cluster: {server: "not a url"}
users:
- name: t
  user: {tokenFile: tok}
- name: oidc
  user: {auth-provider: {name: oidc}}
- name: wrongexec
  user: {exec: {apiVersion: client.authentication.k8s.io/v1alpha1, command: x}}
contexts:
- {name: a, context: {cluster: c, user: t, namespace: ns1}}
- {name: nons, context: {cluster: c, user: t}}
- {name: insecure, context: {cluster: insecure, user: t}}
- {name: both, context: {cluster: both, user: t}}
- {name: badca, context: {cluster: badca, user: t}}
- {name: nouser, context: {cluster: c, user: ghost}}
- {name: nocluster, context: {cluster: ghost, user: t}}
- {name: oidc, context: {cluster: c, user: oidc}}
- {name: wrongexec, context: {cluster: c, user: wrongexec}}
- {name: proxied, context: {cluster: proxied, user: t}}
- {name: badurl, context: {cluster: badurl, user: t}}
)";
  auto k = kube::parse_kubeconfig(base, tmp);
  ASSERT_TRUE(k) << k.error().describe();

  auto a = kube::client_config(*k, "", env_of({}));
  ASSERT_TRUE(a) << a.error().describe();
  EXPECT_EQ(a->context_name, "a");
  EXPECT_EQ(a->default_namespace, "ns1");
  EXPECT_EQ(*a->tls.ca_pem, "CA PEM");
  EXPECT_EQ(a->tls.server_name, "api.test");
  EXPECT_EQ(*a->token_file, (tmp / "tok").string());
  EXPECT_EQ(kube::client_config(*k, "nons", env_of({}))->default_namespace, "default");
  EXPECT_TRUE(kube::client_config(*k, "insecure", env_of({}))->tls.insecure_skip_verify);

  // Proxy rule: kubeconfig, then HTTPS_PROXY, then https_proxy; empty values skipped.
  EXPECT_EQ(kube::client_config(*k, "a", env_of({{"HTTPS_PROXY", ""}, {"https_proxy", "socks5://127.0.0.1:9"}}))
                ->proxy_url,
            "socks5://127.0.0.1:9");
  EXPECT_EQ(kube::client_config(*k, "a", env_of({{"HTTPS_PROXY", "socks5://h:1"}, {"https_proxy", "x"}}))->proxy_url,
            "socks5://h:1");
  EXPECT_EQ(kube::client_config(*k, "proxied", env_of({{"HTTPS_PROXY", "socks5://h:1"}}))->proxy_url,
            "http://proxy:3128");

  struct Bad {
    const char* context;
    const char* says;
  };
  for (auto [ctx, says] : std::vector<Bad>{{"both", "cannot be combined"},
                                           {"badca", "missing.crt"},
                                           {"nouser", "user \"ghost\""},
                                           {"nocluster", "cluster \"ghost\""},
                                           {"oidc", "auth-provider \"oidc\""},
                                           {"wrongexec", "v1alpha1"},
                                           {"badurl", "invalid URL"},
                                           {"ghost", "context \"ghost\" not found"}}) {
    auto r = kube::client_config(*k, ctx, env_of({}));
    ASSERT_FALSE(r) << ctx;
    EXPECT_EQ(r.error().key, "kube.config");
    EXPECT_NE(r.error().detail.find(says), std::string::npos) << ctx << ": " << r.error().detail;
  }
  // The oidc refusal names the context.
  EXPECT_NE(kube::client_config(*k, "oidc", env_of({})).error().detail.find("context \"oidc\""), std::string::npos);

  // Building the client refuses any proxy but socks5.
  auto proxied = kube::client_config(*k, "proxied", env_of({}));
  boost::asio::io_context ioc;
  auto client = kube::Client::create(ioc.get_executor(), *proxied);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().detail.find("only socks5"), std::string::npos) << client.error().detail;
  auto socks5h = *proxied;
  socks5h.proxy_url = "socks5h://127.0.0.1:1080";
  EXPECT_FALSE(kube::Client::create(ioc.get_executor(), socks5h));
  fs::remove_all(tmp);
}

TEST(ExecCredential, OutputValidationTable) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  struct Case {
    std::string out;
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({"apiVersion":")" + v1 + R"(","kind":"ExecCredential","status":{"token":"t"}})", true},
      {R"({"apiVersion":")" + v1 +
           R"(","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
       true},
      {R"({"apiVersion":")" + v1 +
           R"(","kind":"ExecCredential","status":{"clientCertificateData":"C","clientKeyData":"K"}})",
       true},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
       false},
      {R"({"apiVersion":")" + v1 + R"(","kind":"Other","status":{"token":"t"}})", false},
      {R"({"apiVersion":")" + v1 + R"(","kind":"ExecCredential","status":{}})", false},
      {R"({"apiVersion":")" + v1 + R"(","kind":"ExecCredential","status":{"clientCertificateData":"C"}})", false},
      {R"({"apiVersion":")" + v1 +
           R"(","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"tomorrow"}})",
       false},
      {R"({"apiVersion":")" + v1 + R"(","kind":"ExecCredential","status":{"token":"t\r\nX-Injected: 1"}})", false},
      {"not json", false},
  };
  for (const auto& tc : cases) {
    auto r = kube::parse_exec_credential(tc.out, v1);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.out << (r ? "" : " -> " + r.error().detail);
  }
  auto t = kube::parse_exec_credential(cases[1].out, v1);
  ASSERT_TRUE(t && t->expires);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t->expires), 1893553445);
}

TEST(ExecCredential, RunsPluginsAsArgumentVectors) {
  auto tmp = fs::temp_directory_path() / ("orvu-exec-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = tmp / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0700);
    return p.string();
  };
  // Echoes its arguments, one env entry and the exec info back in the token.
  auto echo = script("echo-plugin",
                     "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                     "\"status\":{\"token\":\"%s|%s|%s\"}}' \"$1\" \"$FOO\" \"$(printf %s \"$KUBERNETES_EXEC_INFO\" "
                     "| tr -d '\"')\"\n");
  auto failing = script("failing-plugin", "echo 'session expired, please log in' >&2\nexit 3\n");
  auto garbage = script("garbage-plugin", "echo hello\n");

  kube::ExecConfig e;
  e.api_version = "client.authentication.k8s.io/v1";
  e.command = echo;
  e.args = {"a b; $(touch " + (tmp / "pwned").string() + ")"};
  e.env = {{"FOO", "bar"}};
  e.provide_cluster_info = true;
  e.install_hint = "Install the helper with: apt install helper";
  bj::object cluster{{"server", "https://s"}};
  auto r = test_http::run(kube::run_exec_plugin(e, cluster, "u"));
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(r->token);
  EXPECT_EQ(*r->token, "a b; $(touch " + (tmp / "pwned").string() +
                           ")|bar|{apiVersion:client.authentication.k8s.io/v1,kind:ExecCredential,spec:{interactive:"
                           "false,cluster:{server:https://s}}}");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));  // never through a shell

  struct Case {
    std::string command;
    std::string interactive;
    std::vector<std::string> expect;
  };
  std::vector<Case> cases = {
      {failing, "", {"exit status 3", "session expired, please log in", "apt install helper"}},
      {garbage, "", {"not JSON", "apt install helper"}},
      {"orvu-no-such-plugin", "", {"not found in PATH", "No such file or directory", "apt install helper"}},
      {echo, "Always", {"interactive"}},
  };
  for (const auto& tc : cases) {
    auto c = e;
    c.command = tc.command;
    c.interactive_mode = tc.interactive;
    auto f = test_http::run(kube::run_exec_plugin(c, bj::value(), "u"));
    ASSERT_FALSE(f) << tc.command;
    EXPECT_EQ(f.error().key, "kube.execPlugin");
    for (const auto& s : tc.expect) EXPECT_NE(f.error().detail.find(s), std::string::npos) << f.error().detail;
  }
  fs::remove_all(tmp);
}

// Cancelling a running plugin kills it and reaps it: no zombie is left and
// the caller gets the cancellation error, not an exception.
TEST(ExecCredential, CancellingAPluginKillsAndReapsIt) {
  namespace asio = boost::asio;
  auto tmp = fs::temp_directory_path() / ("orvu-exec-cancel-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  auto p = tmp / "slow-plugin";
  std::ofstream(p) << "#!/bin/sh\necho $$ > '" << (tmp / "pid").string() << "'\nexec sleep 30\n";
  ::chmod(p.c_str(), 0700);
  kube::ExecConfig e;
  e.api_version = "client.authentication.k8s.io/v1";
  e.command = p.string();

  asio::io_context io;
  asio::cancellation_signal sig;
  std::optional<platform::Result<kube::ExecCredential>> got;
  bool threw = false;
  asio::co_spawn(io, kube::run_exec_plugin(e, bj::value(), "u"),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr ep, auto r) {
                   if (ep) threw = true;
                   else got = std::move(r);
                 }));
  asio::steady_timer t(io);
  std::function<void(boost::system::error_code)> poll = [&](boost::system::error_code) {
    if (fs::exists(tmp / "pid") && fs::file_size(tmp / "pid") > 0) {
      sig.emit(asio::cancellation_type::terminal);
      return;
    }
    t.expires_after(std::chrono::milliseconds(10));
    t.async_wait(poll);
  };
  poll({});
  io.run();
  EXPECT_FALSE(threw);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().key, "http.cancelled");
  pid_t pid = 0;
  std::ifstream(tmp / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Reaped already: not our child any more (a zombie would still be).
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(tmp);
}

// A plugin that hangs is stopped at its deadline, reaped, and named in the error.
TEST(ExecCredential, HangingPluginIsStoppedAtItsDeadline) {
  auto tmp = fs::temp_directory_path() / ("orvu-exec-hang-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  auto p = tmp / "hanging-plugin";
  std::ofstream(p) << "#!/bin/sh\necho $$ > '" << (tmp / "pid").string() << "'\nexec sleep 30\n";
  ::chmod(p.c_str(), 0700);
  kube::ExecConfig e;
  e.api_version = "client.authentication.k8s.io/v1";
  e.command = p.string();
  auto r = test_http::run(kube::run_exec_plugin(e, bj::value(), "u", std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "kube.execPlugin");
  EXPECT_NE(r.error().detail.find("hanging-plugin"), std::string::npos) << r.error().detail;
  EXPECT_NE(r.error().detail.find("did not finish within 300 ms"), std::string::npos) << r.error().detail;
  pid_t pid = 0;
  std::ifstream(tmp / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  fs::remove_all(tmp);
}

// The password in an address never reaches an error text: every message that
// quotes the address shows its user information as "***@".
TEST(ProxyAddress, UserInformationIsRedactedInErrors) {
  namespace http = platform::http;
  boost::asio::io_context ioc;
  auto with_proxy = [&](std::string proxy) {
    kube::ClientConfig c;
    c.context_name = "t";
    c.server = "https://127.0.0.1:6443";
    c.proxy_url = std::move(proxy);
    auto r = kube::Client::create(ioc.get_executor(), c);
    return r ? platform::Result<void>{} : platform::Result<void>(std::unexpected(r.error()));
  };
  std::vector<platform::Result<void>> errors;
  auto keep = [&](auto r) {
    errors.push_back(r ? platform::Result<void>{} : platform::Result<void>(std::unexpected(r.error())));
  };
  keep(http::parse_url("https://user:secret@h:1/x"));
  keep(http::parse_url("user:secret@h:1"));
  keep(http::parse_proxy("socks5://user:secret@127.0.0.1:1080"));
  keep(http::parse_proxy("ftp://user:secret@127.0.0.1:21"));
  errors.push_back(with_proxy("socks5://user:secret@127.0.0.1:1080"));
  errors.push_back(with_proxy("http://user:secret@127.0.0.1:3128"));
  for (const auto& e : errors) {
    ASSERT_FALSE(e);
    std::string all = e.error().describe() + e.error().detail;
    for (const auto& [k, v] : e.error().params) all += v;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    EXPECT_NE(all.find("***@"), std::string::npos) << all;
  }
  EXPECT_EQ(http::redact_userinfo("http://u:p@h:1/a@b"), "http://***@h:1/a@b");
  EXPECT_EQ(http::redact_userinfo("https://h/x"), "https://h/x");
}
