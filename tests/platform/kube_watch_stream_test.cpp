// Watch streams from a local server that sends what a real API server would,
// and what a broken one might.
#include <gtest/gtest.h>

#include "platform/http_test_server.hpp"
#include "platform/kube/client.hpp"

namespace kube = platform::kube;
namespace asio = boost::asio;
using test_http::run;
using test_http::Server;
using test_http::ServerConn;

namespace {

std::string chunk(const std::string& data) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", data.size());
  return std::string(len) + data + "\r\n";
}

// Serves one watch whose body is `body`, sent in pieces of `piece` bytes.
Server::Handler watch_serving(std::string body, std::size_t piece) {
  return [body, piece](ServerConn& c) {
    if (!c.read()) return;
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (std::size_t i = 0; i < body.size(); i += piece)
      if (!c.write(chunk(body.substr(i, piece)))) return;
    c.write("0\r\n\r\n");
  };
}

std::string drain(std::string url) {
  return run([](std::string url) -> asio::awaitable<std::string> {
    kube::ClientConfig cfg;
    cfg.server = url;
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    kube::ResourceRef ref{"", "v1", "configmaps", "ns"};
    kube::WatchOptions wo;
    auto s = co_await c->watch(ref, wo);
    if (!s) co_return s.error().key;
    std::string out;
    while (true) {
      auto e = co_await s->next();
      if (!e) co_return out + e.error().key;
      if (!*e) co_return out + "end";
      out += (*e)->type + " ";
    }
  }(std::move(url)));
}

}  // namespace

TEST(KubeWatchStream, EventsSplitAcrossAndWithinPieces) {
  std::string body = R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})"
                     "\n"
                     R"({"type":"MODIFIED","object":{"metadata":{"name":"a"}}})"
                     "\n\n"
                     R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})";  // no final newline
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
    Server srv(watch_serving(body, piece));
    EXPECT_EQ(drain(srv.url()), "ADDED MODIFIED BOOKMARK end") << "piece " << piece;
  }
}

TEST(KubeWatchStream, BrokenStreamsBecomeErrors) {
  struct Case {
    const char* name;
    std::string body;
    const char* expect;
  };
  std::vector<Case> cases = {
      {"not JSON", R"({"type":"ADDED","object":{}})" "\n{oops\n", "ADDED kube.malformed"},
      {"no object", R"({"type":"ADDED"})" "\n", "kube.malformed"},
      // One event beyond the bound, without a line end in sight.
      {"oversized event", R"({"type":"ADDED","object":{"data":")" + std::string(kube::kMaxWatchEvent + 10, 'x'),
       "kube.tooLarge"},
  };
  for (auto& tc : cases) {
    Server srv(watch_serving(tc.body, 1 << 20));
    EXPECT_EQ(drain(srv.url()), tc.expect) << tc.name;
  }
}

TEST(KubeWatchStream, ErrorStatusCarriesTheServersMessage) {
  Server srv([](ServerConn& c) {
    if (c.read())
      c.write(test_http::response(410, R"j({"kind":"Status","apiVersion":"v1","status":"Failure",)j"
                                       R"j("message":"too old resource version: 1 (2)","reason":"Expired","code":410})j"));
  });
  auto r = run([](std::string url) -> asio::awaitable<platform::Result<int>> {
    kube::ClientConfig cfg;
    cfg.server = url;
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    kube::ResourceRef ref{"", "v1", "configmaps", "ns"};
    kube::WatchOptions wo;
    wo.resource_version = "1";
    auto s = co_await c->watch(ref, wo);
    if (!s) co_return std::unexpected(s.error());
    co_return 0;
  }(srv.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(kube::status_code(r.error()), 410u);
  EXPECT_EQ(r.error().param("reason"), "Expired");
  EXPECT_EQ(r.error().detail, "too old resource version: 1 (2)");
}
