// The shell in --serve, driven through the real executable with the bridge
// test client: commands, channels, events, plugins, the loopback security
// rules and the faults a page can cause.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "platform/shell/serve.hpp"
#include "support/bridge_client.hpp"

namespace {

using namespace orvu_test;
namespace bj = boost::json;

struct Serve : ::testing::Test {
  TempDir home;
  std::unique_ptr<BridgeClient> client;

  void SetUp() override {
    ServeProcess p;
    p.home = home.path();
    auto c = BridgeClient::start(p);
    ASSERT_TRUE(c) << c.error();
    client = std::move(*c);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(client->port()); }
  std::string token_query() const { return "?token=" + client->token(); }
  std::size_t count_lines(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : client->stdout_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(Serve, CommandsAnswerRejectAndUnknownNamesAreNotFound) {
  auto echo = client->invoke("test_echo", bj::object{{"text", "grüße"}, {"list", {1, 2, 3}}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, (bj::value{{"text", "grüße"}, {"list", {1, 2, 3}}}));
  EXPECT_EQ(client->invoke("test_fail", bj::object{{"message", "kaputt"}}).error(), "kaputt");
  EXPECT_EQ(client->invoke("no_such_command").error(), "Command no_such_command not found");
  EXPECT_EQ(client->invoke("test_drop_reply").error(), "Command test_drop_reply ended without an answer");
  EXPECT_EQ(client->invoke("test_throw").error(), "Command test_throw failed: thrown by test_throw");
  // Overlapping calls are answered independently, in any order.
  auto slow = client->send_invoke("test_slow", bj::object{{"ms", 300}, {"value", "slow"}});
  auto fast = client->send_invoke("test_echo", bj::object{{"v", "fast"}});
  EXPECT_EQ(client->wait_answer(fast).value(), (bj::value{{"v", "fast"}}));
  EXPECT_EQ(client->wait_answer(slow).value(), "slow");
}

TEST_F(Serve, ChannelMessagesArriveInOrderWithTheEndMarker) {
  auto cb = client->new_callback();
  // 600 messages of 64 KiB: several times the page queue's bound, so the
  // producer waits for the page and must still lose and reorder nothing.
  auto call = client->send_invoke("test_stream", bj::object{{"count", 600}, {"bytes", 65536}, {"channel", BridgeClient::channel_arg(cb)}});
  auto msgs = client->collect_channel(cb, 60s);
  ASSERT_TRUE(msgs) << msgs.error();
  ASSERT_EQ(msgs->size(), 600u);
  for (std::size_t i = 0; i < msgs->size(); ++i) {
    ASSERT_EQ((*msgs)[i].at("n").to_number<std::uint64_t>(), i);
    ASSERT_EQ((*msgs)[i].at("data").as_string().size(), 65536u);
  }
  EXPECT_EQ(client->wait_answer(call).value(), 600);
}

TEST_F(Serve, BroadcastEventsReachListenersUntilUnlisten) {
  auto l = client->listen("contexts-changed");
  ASSERT_TRUE(l) << l.error();
  ASSERT_TRUE(client->invoke("test_emit", bj::object{{"event", "contexts-changed"}, {"payload", {{"n", 1}}}}));
  auto e = client->next_event(*l, 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "contexts-changed");
  EXPECT_EQ(e->event_id, l->event_id);
  EXPECT_EQ(e->payload, (bj::value{{"n", 1}}));
  // The page may emit too.
  ASSERT_TRUE(client->invoke("plugin:event|emit", bj::object{{"event", "contexts-changed"}, {"payload", 2}}));
  EXPECT_EQ(client->next_event(*l, 10s)->payload, 2);
  ASSERT_TRUE(client->unlisten(*l));
  ASSERT_TRUE(client->invoke("test_emit", bj::object{{"event", "contexts-changed"}, {"payload", 3}}));
  ASSERT_TRUE(client->invoke("test_echo"));  // anything sent before this answer has arrived
  EXPECT_FALSE(client->next_event(*l, 200ms));
}

TEST_F(Serve, PluginCommandsFollowTheirGrants) {
  EXPECT_EQ(client->invoke("plugin:dialog|message", bj::object{{"message", "hi"}}).error(),
            "plugin:dialog|message not allowed: no permission granted to the page admits it");
  EXPECT_EQ(client->invoke("plugin:dialog|open", bj::object{{"options", bj::object()}}).error(),
            "Native dialogs are not available in the browser");
  ASSERT_TRUE(client->invoke("test_queue_dialog", bj::object{{"kind", "open"}, {"answer", "/home/u/.kube/config"}}));
  ASSERT_TRUE(client->invoke("test_queue_dialog", bj::object{{"kind", "save"}, {"answer", nullptr}}));
  EXPECT_EQ(client->invoke("plugin:dialog|open", bj::object{{"options", bj::object()}}).value(), "/home/u/.kube/config");
  EXPECT_EQ(client->invoke("plugin:dialog|save", bj::object{{"options", bj::object()}}).value(), nullptr);  // cancelled
  EXPECT_EQ(client->invoke("plugin:notification|is_permission_granted").value(), nullptr);
  // Refused by the permission table before any plugin is looked for.
  EXPECT_EQ(client->invoke("plugin:autostart|enable").error(),
            "plugin:autostart|enable not allowed: no permission granted to the page admits it");
  EXPECT_EQ(client->invoke("plugin:window|set_size").error(),
            "plugin:window|set_size not allowed: no permission granted to the page admits it");
  // Admitted, without an implementation on this platform.
  EXPECT_EQ(client->invoke("plugin:window|start_dragging").error(), "not supported on this platform");
}

// A frame carrying bytes that are not UTF-8 still arrives, with U+FFFD in
// their place, and the socket stays usable.
TEST_F(Serve, InvalidUtf8ArrivesRepaired) {
  struct Case {
    const char* hex;
    std::string text;
  } cases[] = {
      {"6869ff", "hi\xEF\xBF\xBD"},
      {"637574e29c", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"c3bc", "\xC3\xBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(client->invoke("test_fail_bytes", bj::object{{"hex", c.hex}}).error(), c.text);
  EXPECT_TRUE(client->invoke("test_echo"));
}

// Connections that never send a request cannot pile up: past the limit the
// server closes new ones at once, and the page keeps working.
TEST_F(Serve, IdleConnectionsAreCapped) {
  boost::asio::io_context io;
  using tcp = boost::asio::ip::tcp;
  const std::size_t extra = 6;
  std::vector<tcp::socket> socks;
  for (std::size_t i = 0; i < platform::shell::kMaxHttpSessions + extra; ++i) {
    socks.emplace_back(io);
    socks.back().connect({boost::asio::ip::make_address("127.0.0.1"), client->port()});
  }
  std::vector<pollfd> fds;
  for (auto& s : socks) fds.push_back({s.native_handle(), POLLIN, 0});
  std::size_t closed = 0;
  std::vector<bool> seen(fds.size());
  auto until = std::chrono::steady_clock::now() + 10s;
  while (closed < extra && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (seen[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char b;
      if (::recv(fds[i].fd, &b, 1, MSG_DONTWAIT) == 0) {
        seen[i] = true;
        fds[i].events = 0;
        ++closed;
      }
    }
  }
  EXPECT_GE(closed, extra);
  socks.clear();
  EXPECT_TRUE(client->invoke("test_echo"));
}

TEST_F(Serve, ALargeAnswerReachesThePage) {
  auto big = client->invoke("test_big", bj::object{{"bytes", 20'000'000}}, 60s);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->as_string().size(), 20'000'000u);
}

TEST_F(Serve, RefusesForeignHostsOriginsAndTokens) {
  std::string good_origin = client->origin();
  std::string tq = token_query();
  std::string wrong = "?token=" + std::string(64, '0');
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Case> upgrades = {
      {"missing token", "/bridge", {{"Host", host()}, {"Origin", good_origin}}},
      {"wrong token", "/bridge" + wrong, {{"Host", host()}, {"Origin", good_origin}}},
      {"short token", "/bridge?token=" + client->token().substr(0, 63), {{"Host", host()}, {"Origin", good_origin}}},
      {"foreign host", "/bridge" + tq, {{"Host", "evil.example:" + std::to_string(client->port())}, {"Origin", good_origin}}},
      {"localhost host", "/bridge" + tq, {{"Host", "localhost:" + std::to_string(client->port())}, {"Origin", good_origin}}},
      {"missing host", "/bridge" + tq, {{"Origin", good_origin}}},
      {"foreign origin", "/bridge" + tq, {{"Host", host()}, {"Origin", "http://evil.example"}}},
      {"origin with other port", "/bridge" + tq, {{"Host", host()}, {"Origin", "http://127.0.0.1:1"}}},
      {"missing origin", "/bridge" + tq, {{"Host", host()}}},
      {"null origin", "/bridge" + tq, {{"Host", host()}, {"Origin", "null"}}},
      {"other path", "/" + tq, {{"Host", host()}, {"Origin", good_origin}}},
  };
  auto calls_before = client->invoke("test_calls").value();
  auto finished_before = count_lines("event=Finished");
  for (auto& c : upgrades) {
    auto status = websocket_upgrade_status(client->port(), c.target, c.headers);
    ASSERT_TRUE(status) << c.what << ": " << status.error();
    EXPECT_EQ(*status, 403) << c.what;
  }
  // Nothing ran and no page connected.
  EXPECT_EQ(client->invoke("test_calls").value().to_number<int>(), calls_before.to_number<int>() + 1);
  EXPECT_EQ(count_lines("event=Finished"), finished_before);
  // The right headers are accepted (the control of the table above).
  EXPECT_EQ(websocket_upgrade_status(client->port(), "/bridge" + tq, {{"Host", host()}, {"Origin", good_origin}}).value(), 101);

  std::vector<Case> pages = {
      {"page for a foreign host", "/", {{"Host", "evil.example"}}},
      {"page for localhost", "/", {{"Host", "localhost:" + std::to_string(client->port())}}},
      {"page with the token for a foreign host", "/" + tq, {{"Host", "evil.example"}}},
      {"page without host", "/", {}},
  };
  for (auto& c : pages) {
    auto r = http_request(client->port(), "GET", c.target, c.headers);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_EQ(r->body.find("<html"), std::string::npos) << c.what;
  }
  auto missing = http_request(client->port(), "GET", "/assets/nothing.js", {{"Host", host()}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(Serve, ThePageNeedsNoTokenSoThatAReloadWorks) {
  // What a reload asks for: the address bar's path without anything secret.
  // The page holds no secret; only the bridge does.
  for (const std::string& target : {std::string("/"), "/?token=" + std::string(64, '0'), std::string("/settings")}) {
    auto r = http_request(client->port(), "GET", target, {{"Host", host()}});
    ASSERT_TRUE(r) << target << ": " << r.error();
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_NE(r->body.find("id=\"root\""), std::string::npos) << target;
    EXPECT_EQ(r->headers.count("set-cookie"), 0u) << target;
    EXPECT_EQ(r->headers["content-security-policy"], platform::shell::protocol::content_security_policy(client->port()));
  }
  // The bridge still refuses a page that has no token.
  EXPECT_EQ(websocket_upgrade_status(client->port(), "/bridge", {{"Host", host()}, {"Origin", client->origin()}}).value(), 403);
}

TEST_F(Serve, ServesThePageWithItsHeadersAndLogsPageLoads) {
  auto page = http_request(client->port(), "GET", "/", {{"Host", host()}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-security-policy"], platform::shell::protocol::content_security_policy(client->port()));
  EXPECT_EQ(page->headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page->headers["cache-control"], "no-store");
  EXPECT_EQ(page->headers.count("set-cookie"), 0u);
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
  // The page's module is content-hashed and served to the right Host alone.
  auto s = page->body.find("src=\"/assets/");
  ASSERT_NE(s, std::string::npos);
  std::string module = page->body.substr(s + 5, page->body.find('"', s + 5) - s - 5);
  auto js = http_request(client->port(), "GET", module, {{"Host", host()}});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->headers["content-type"].substr(0, 22), "text/javascript; chars");
  EXPECT_EQ(http_request(client->port(), "GET", module, {{"Host", "evil.example"}})->status, 403);
  EXPECT_EQ(http_request(client->port(), "POST", "/", {{"Host", host()}})->status, 405);

  std::string base = client->origin() + "/";
  EXPECT_TRUE(client->wait_for_line("WebView-Navigation url=" + base + " event=Started"));
  EXPECT_TRUE(client->wait_for_line("WebView-Navigation url=" + base + " event=Finished"));
}

TEST_F(Serve, TheTokenAppearsInNoLogLine) {
  // Requests that carry the token in refused and accepted forms, then a
  // restart, which hands the token on.
  http_request(client->port(), "GET", "/" + token_query(), {{"Host", "evil.example"}});
  http_request(client->port(), "GET", "/x" + token_query(), {{"Host", host()}});
  http_request(client->port(), "GET", "/" + client->token() + token_query(), {{"Host", host()}});
  http_request(client->port(), "GET", "/" + client->token(), {{"Host", host()}});
  websocket_upgrade_status(client->port(), "/bridge" + token_query(), {{"Host", host()}});
  client->send_raw("{\"id\":1,\"cmd\":" + client->token());  // malformed, with the token inside
  ASSERT_TRUE(client->invoke("test_echo"));
  EXPECT_EQ(client->stop(), 0);
  std::size_t address_lines = 0;
  for (auto& line : client->stdout_lines()) {
    if (line == client->url()) {
      ++address_lines;
      continue;
    }
    EXPECT_EQ(line.find(client->token()), std::string::npos) << line;
  }
  EXPECT_EQ(address_lines, 1u);
  for (auto& line : client->stderr_lines()) EXPECT_EQ(line.find(client->token()), std::string::npos) << line;
}

TEST_F(Serve, FaultsOfThePageAreLoggedAndDropped) {
  for (const char* bad : {"not json", "{\"cmd\":\"test_echo\"}", "{\"id\":-1,\"cmd\":\"test_echo\"}", "[1,2,3]"})
    client->send_raw(bad);
  EXPECT_TRUE(client->wait_for_line("malformed bridge message dropped"));
  EXPECT_EQ(client->invoke("test_echo", bj::object{{"still", true}}).value(), (bj::value{{"still", true}}));

  // A socket that closes in the middle of a call: the answer finds the page
  // gone and is dropped.
  client->send_invoke("test_slow", bj::object{{"ms", 200}, {"value", 1}});
  client->disconnect();
  EXPECT_TRUE(client->wait_for_line("answer for a page that is gone dropped"));
  ASSERT_TRUE(client->reconnect());
  EXPECT_EQ(client->invoke("test_echo", bj::object{{"after", "reconnect"}}).value(), (bj::value{{"after", "reconnect"}}));

  // A message over the 64 MiB limit: that connection is closed, the process
  // and other pages go on.
  std::string huge = "{\"id\":5,\"cmd\":\"test_echo\",\"args\":{\"s\":\"";
  huge.append(platform::shell::protocol::kMaxIncomingBytes, 'x');
  huge += "\"}}";
  client->send_raw(std::move(huge));
  // The server reports it once the closing handshake is over, which waits for
  // the client to finish writing the frame (slow in a loaded sanitizer build).
  EXPECT_TRUE(client->wait_for_line("bridge message over the limit dropped", 120s));
  ASSERT_TRUE(client->reconnect());
  EXPECT_EQ(client->invoke("test_echo", bj::object{{"alive", true}}).value(), (bj::value{{"alive", true}}));
  EXPECT_FALSE(client->wait_exit(0ms));
}

TEST_F(Serve, RestartKeepsPortAndToken) {
  auto port = client->port();
  client->send_invoke("plugin:process|restart");
  // The same process id (re-executed in place), the address line again.
  ASSERT_TRUE(client->wait_for_line("restarting on request of the page"));
  std::expected<void, std::string> r = std::unexpected("not tried");
  for (int i = 0; i < 100 && !r; ++i) {
    std::this_thread::sleep_for(100ms);
    r = client->reconnect();
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(client->port(), port);
  EXPECT_EQ(client->invoke("test_echo", bj::object{{"restarted", true}}).value(), (bj::value{{"restarted", true}}));
  // The line is read from the process's output on a thread of its own.
  ASSERT_TRUE(client->wait_for_lines(client->url(), 2)) << "the restarted program's address line";
  std::size_t address_lines = 0;
  for (auto& l : client->stdout_lines()) address_lines += l == client->url();
  EXPECT_EQ(address_lines, 2u);
  EXPECT_EQ(client->stop(), 0);
}

// An installed update replaces the program file while the old image runs;
// the restart must run the file as it is now, not the old image again.
TEST(ServeRestart, RunsTheProgramFileAsItIsNow) {
  TempDir dir;
  const auto real = std::filesystem::canonical(default_executable());
  const auto program = dir.path() / "orvu-k8s";
  std::error_code ec;
  std::filesystem::create_hard_link(real, program, ec);
  if (ec) std::filesystem::copy_file(real, program);
  TempDir home;
  ServeProcess p;
  p.home = home.path();
  p.executable = program;
  auto c = BridgeClient::start(p);
  ASSERT_TRUE(c) << c.error();
  auto& client = **c;

  // The new version leaves a mark and then runs the program.
  const auto mark = dir.path() / "new-version-ran";
  const auto next = dir.path() / "orvu-k8s.new";
  {
    std::ofstream out(next);
    out << "#!/bin/sh\ntouch '" << mark.string() << "'\nexec '" << real.string() << "' \"$@\"\n";
  }
  std::filesystem::permissions(next, std::filesystem::perms::owner_all);
  std::filesystem::rename(next, program);

  client.send_invoke("plugin:process|restart");
  ASSERT_TRUE(client.wait_for_line("restarting on request of the page"));
  std::expected<void, std::string> r = std::unexpected("not tried");
  for (int i = 0; i < 100 && !r; ++i) {
    std::this_thread::sleep_for(100ms);
    r = client.reconnect();
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(client.invoke("test_echo", bj::object{{"restarted", true}}).value(), (bj::value{{"restarted", true}}));
  EXPECT_EQ(client.stop(), 0);
}

TEST_F(Serve, ExitEndsTheProcessWithTheCode) {
  client->send_invoke("plugin:process|exit", bj::object{{"code", 3}});
  EXPECT_EQ(client->wait_exit(10s), 3);
}

TEST_F(Serve, ATakenPortFailsTheStartNamingPortAndOption) {
  ServeProcess p;
  p.home = home.path();
  p.args = {"--port", std::to_string(client->port())};
  auto second = BridgeClient::start(p);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(client->port())), std::string::npos) << second.error();
  EXPECT_NE(second.error().find("--port"), std::string::npos) << second.error();
}

}  // namespace
