// Credentials of the Kubernetes client against a local HTTP server that
// records the Authorization header of every request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/http_test_server.hpp"
#include "platform/kube/client.hpp"

namespace kube = platform::kube;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_http::run;
using test_http::Server;
using test_http::ServerConn;

namespace {

// The server's handler keeps a pointer to this object, so a Recorder must outlive its Server. The
// tests get this by declaring it first, as locals are destroyed in reverse order. mu guards seen;
// reject is read without it and therefore has to be set before the server starts.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::string reject;  // this header value gets 401

  Server::Handler handler() {
    return [this](ServerConn& c) {
      // One connection may carry several requests, so the loop goes on until read() has no more. A
      // request without the header is recorded as an empty string, which makes the length of seen
      // the number of requests.
      while (auto req = c.read()) {
        std::string auth((*req)[boost::beast::http::field::authorization]);
        {
          // The lock ends with this block, so it is not held while the response is written.
          std::lock_guard lock(mu);
          seen.push_back(auth);
        }
        // The comparison is with the whole header value, so reject needs the "Bearer " prefix.
        // While it is empty, nothing is refused.
        if (!reject.empty() && auth == reject)
          c.write(test_http::response(401, R"({"kind":"Status","code":401,"reason":"Unauthorized","message":"Unauthorized"})"));
        else
          c.write(test_http::response(200, "{}"));
      }
    };
  }
  std::vector<std::string> headers() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can compare it while connections go on
    // recording.
    return seen;
  }
};

struct TempDir {
  // The process id separates parallel runs, and the object's address separates directories alive
  // at the same time in one process. The member is initialized before the constructor body uses
  // it.
  fs::path path = fs::temp_directory_path() / ("orvu-auth-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// A plugin that counts its runs and answers "tok-<run>".
std::string counting_plugin(const fs::path& dir, const std::string& expiry) {
  auto p = dir / "plugin";
  // The script adds 1 to the number in the count file, taking a missing file as 0, and prints the
  // result in the token: the first run gives tok-1. The sleep keeps a run going long enough for a
  // second request to arrive meanwhile. With an empty expiry the timestamp is left out altogether.
  // The stream is a temporary, so the file is closed by the end of the statement; a script still
  // open for writing could not be executed.
  std::ofstream(p) << "#!/bin/sh\n"
                   << "c=\"" << (dir / "count").string() << "\"\n"
                   << "n=$(( $(cat \"$c\" 2>/dev/null || echo 0) + 1 ))\necho $n > \"$c\"\nsleep 0.2\n"
                   << "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                      "\"status\":{\"token\":\"tok-%s\""
                   << (expiry.empty() ? "" : ",\"expirationTimestamp\":\"" + expiry + "\"") << "}}' $n\n";
  ::chmod(p.c_str(), 0700);
  return p.string();
}

// Gives 0 if the plugin has not run, because the failed read leaves n as it was.
int runs(const fs::path& dir) {
  std::ifstream in(dir / "count");
  int n = 0;
  in >> n;
  return n;
}

// Sets no credential. Each test adds exactly the source it is about: an exec plugin, a fixed token
// or a token file.
kube::ClientConfig config_for(const Server& srv) {
  kube::ClientConfig c;
  c.context_name = "test";
  c.user_name = "u";
  c.server = srv.url();
  return c;
}

asio::awaitable<std::string> get_twice_at_once_then_once_more(kube::ClientConfig cfg) {
  using namespace asio::experimental::awaitable_operators;
  auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
  if (!c) co_return c.error().describe();
  // The && operator runs both requests concurrently and resumes when both are done, so both ask
  // for a credential before either has an answer. The third request comes later and shows whether
  // the credential was kept.
  auto [a, b] = co_await (c->get_path("/a") && c->get_path("/b"));
  auto d = co_await c->get_path("/c");
  co_return std::string(a ? "ok" : a.error().describe()) + "," + (b ? "ok" : b.error().describe()) + "," +
      (d ? "ok" : d.error().describe());
}

}  // namespace

TEST(KubeAuth, ExecCredentialIsCachedAndRunOnceAtATime) {
  TempDir tmp;
  Recorder rec;
  Server srv(rec.handler());
  auto cfg = config_for(srv);
  cfg.exec = kube::ExecConfig{.api_version = "client.authentication.k8s.io/v1", .command = counting_plugin(tmp.path, "")};
  EXPECT_EQ(run(get_twice_at_once_then_once_more(cfg)), "ok,ok,ok");
  EXPECT_EQ(runs(tmp.path), 1);
  // The second request waited for the run already under way, and the third used the cached token.
  EXPECT_EQ(rec.headers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"}));
}

TEST(KubeAuth, ExpiredExecCredentialIsRenewed) {
  TempDir tmp;
  Recorder rec;
  Server srv(rec.handler());
  auto cfg = config_for(srv);
  cfg.exec = kube::ExecConfig{.api_version = "client.authentication.k8s.io/v1",
                              .command = counting_plugin(tmp.path, "2001-01-01T00:00:00Z")};
  EXPECT_EQ(run(get_twice_at_once_then_once_more(cfg)), "ok,ok,ok");
  // The timestamp lies in the past, so no answer can be reused: three requests mean three runs,
  // even for the two started together.
  EXPECT_EQ(runs(tmp.path), 3);
}

TEST(KubeAuth, A401RerunsThePluginOnce) {
  TempDir tmp;
  Recorder rec;
  // The first token is turned down, so the request can succeed only if the plugin runs again and
  // yields tok-2.
  rec.reject = "Bearer tok-1";
  Server srv(rec.handler());
  auto cfg = config_for(srv);
  cfg.exec = kube::ExecConfig{.api_version = "client.authentication.k8s.io/v1", .command = counting_plugin(tmp.path, "")};
  // The configuration is a parameter and not a capture, so the coroutine frame holds its own copy
  // across suspensions.
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    auto v = co_await c->get_path("/x");
    co_return v ? "ok" : v.error().describe();
  }(cfg));
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(rec.headers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));

  // A static token that the server refuses is not retried: the 401 is the answer.
  Recorder rec2;
  rec2.reject = "Bearer static";
  Server srv2(rec2.handler());
  auto cfg2 = config_for(srv2);
  cfg2.token = "static";
  auto r2 = run([](kube::ClientConfig cfg) -> asio::awaitable<platform::Result<boost::json::value>> {
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    co_return co_await c->get_path("/x");
  }(cfg2));
  ASSERT_FALSE(r2);
  EXPECT_EQ(kube::status_code(r2.error()), 401u);
  // The size shows that the request was sent just once. With a plugin, the same refusal led to a
  // second one above.
  EXPECT_EQ(rec2.headers().size(), 1u);
}

TEST(KubeAuth, TokenFileIsReadAgainWhenItChanges) {
  TempDir tmp;
  Recorder rec;
  Server srv(rec.handler());
  auto cfg = config_for(srv);
  auto file = tmp.path / "token";
  std::ofstream(file) << "first\n";
  cfg.token_file = file.string();
  auto r = run([](kube::ClientConfig cfg, fs::path file) -> asio::awaitable<std::string> {
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    std::string out;
    // An empty entry leaves the file alone. The three requests thus see the first content, the new
    // content, and the new content again without a change in between.
    for (const char* next : {"", "second", ""}) {
      if (*next) {
        // The temporary stream is closed at the end of this statement, so the content is flushed
        // before the modification time is set below and cannot alter it afterwards.
        std::ofstream(file, std::ios::trunc) << next << "\n";
        // A distinct modification time even on coarse file systems.
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
      }
      auto v = co_await c->get_path("/x");
      out += v ? "ok " : v.error().describe();
    }
    co_return out;
  }(cfg, file));
  EXPECT_EQ(r, "ok ok ok ");
  // The newline at the end of the file is not part of the token.
  EXPECT_EQ(rec.headers(), (std::vector<std::string>{"Bearer first", "Bearer second", "Bearer second"}));
}

TEST(KubeAuth, ClientsOfOneUserShareOnePluginRun) {
  TempDir tmp;
  Recorder rec;
  Server srv(rec.handler());
  auto cfg = config_for(srv);
  cfg.exec = kube::ExecConfig{.api_version = "client.authentication.k8s.io/v1", .command = counting_plugin(tmp.path, "")};
  auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto a = kube::Client::create(ex, cfg);
    auto b = kube::Client::create(ex, cfg);  // another session of the same user
    // Both clients ask while the script is still in its sleep, so a credential held per client
    // would show up as two runs.
    auto [x, y] = co_await (a->get_path("/a") && b->get_path("/b"));
    co_return std::string(x ? "ok" : x.error().describe()) + "," + (y ? "ok" : y.error().describe());
  }(cfg));
  EXPECT_EQ(r, "ok,ok");
  EXPECT_EQ(runs(tmp.path), 1);
}

// A plugin given the cluster mints a token for that cluster: two clusters
// with the same user and plugin each get their own token.
TEST(KubeAuth, ClusterInfoPluginCredentialIsKeptPerCluster) {
  TempDir tmp;
  Recorder rec_a, rec_b;
  Server srv_a(rec_a.handler()), srv_b(rec_b.handler());
  auto p = tmp.path / "plugin";
  // The script takes the server's address out of KUBERNETES_EXEC_INFO and answers with the token
  // "for-<address>", so the token itself shows which cluster the plugin was told about. The sed
  // pattern expects no space after the colon in "server":"...".
  std::ofstream(p) << "#!/bin/sh\n"
                      "s=$(printf '%s' \"$KUBERNETES_EXEC_INFO\" | sed 's/.*\"server\":\"\\([^\"]*\\)\".*/\\1/')\n"
                      "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                      "\"status\":{\"token\":\"for-%s\"}}' \"$s\"\n";
  ::chmod(p.c_str(), 0700);
  auto exec = kube::ExecConfig{.api_version = "client.authentication.k8s.io/v1", .command = p.string()};
  exec.provide_cluster_info = true;
  auto a = config_for(srv_a);
  a.exec = exec;
  // The two configurations share user and command and differ in the server. A credential kept
  // under user and command alone would be handed to the wrong cluster.
  a.exec_cluster = boost::json::object{{"server", srv_a.url()}};
  auto b = config_for(srv_b);
  b.exec = exec;
  b.exec_cluster = boost::json::object{{"server", srv_b.url()}};
  auto r = run([](kube::ClientConfig a, kube::ClientConfig b) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto ca = kube::Client::create(ex, a);
    auto cb = kube::Client::create(ex, b);
    // The requests run one after the other, so the first cluster's token already exists when the
    // second client asks for its own.
    auto x = co_await ca->get_path("/a");
    auto y = co_await cb->get_path("/b");
    co_return std::string(x ? "ok" : x.error().describe()) + "," + (y ? "ok" : y.error().describe());
  }(a, b));
  EXPECT_EQ(r, "ok,ok");
  EXPECT_EQ(rec_a.headers(), (std::vector<std::string>{"Bearer for-" + srv_a.url()}));
  EXPECT_EQ(rec_b.headers(), (std::vector<std::string>{"Bearer for-" + srv_b.url()}));
}

// A token with a line break never reaches the wire: the request fails with
// a clear error and the server sees nothing.
TEST(KubeAuth, TokensWithControlCharactersAreRefused) {
  struct Case {
    std::string static_token, file_token, expect;
  };
  // The file case has its line break in the middle, where trimming the end of the file does not
  // remove it. An empty string means that this source is not configured for the case.
  const Case cases[] = {
      {"a\r\nX-Injected: 1", "", "control character"},
      {"", "first\nX-Injected: 1\n", "control character"},
      {"tab\tinside", "", "ok"},  // a tab is a valid header value character
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    Recorder rec;
    Server srv(rec.handler());
    auto cfg = config_for(srv);
    if (!tc.static_token.empty()) cfg.token = tc.static_token;
    if (!tc.file_token.empty()) {
      std::ofstream(tmp.path / "token") << tc.file_token;
      cfg.token_file = (tmp.path / "token").string();
    }
    auto r = run([](kube::ClientConfig cfg) -> asio::awaitable<std::string> {
      auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
      auto v = co_await c->get_path("/x");
      co_return v ? "ok" : v.error().describe();
    }(cfg));
    EXPECT_NE(r.find(tc.expect), std::string::npos) << r;
    // A count of 0 proves that the refusal comes before anything is sent, and not from the
    // server's answer.
    EXPECT_EQ(rec.headers().size(), tc.expect == "ok" ? 1u : 0u) << tc.expect;
  }
}
