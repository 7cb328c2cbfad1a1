// Port-forwards from the outside: the real program in --serve mode, driven
// through the command bridge as the page drives it, against the local test
// cluster, whose node agent serves each pod port named by the annotation
// orvu.test/port-forward.PORT (echo, http, ...); local TCP clients talk
// through the forwards. ORVU_TEST_CLUSTER names the cluster directory;
// without it the tests are skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::free_port;
using Clock = std::chrono::steady_clock;

const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_AUDIT_LOG");
  return usable ? orvu_test::cluster() : nullptr;
}

// Polls `done` until it holds; false after `limit`.
bool eventually(const std::function<bool()>& done, Clock::duration limit = 15s) {
  return orvu_test::eventually(done, limit, 20ms);
}

// The pods of this test process, in a namespace of its own: "web" with an
// echo port 7000 and an http port 8080, behind the Service "web".
struct Pods {
  std::string ns = orvu_test::unique_name("orvu-fwd");
  std::string node;

  Pods() {
    const auto& c = *cluster();
    node = orvu_test::first_node(c);
    apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n---\n" + pod_yaml("web") +
          "---\napiVersion: v1\nkind: Service\nmetadata: {name: web, namespace: " + ns + "}\n" +
          "spec:\n  selector: {app: web}\n  ports:\n  - {name: http, port: 80, targetPort: 8080}\n");
    c.kubectl("wait -n " + ns + " --for=condition=Ready pod/web --timeout=60s");
  }
  ~Pods() { cluster()->try_kubectl("delete namespace " + ns + " --wait=false"); }

  std::string pod_yaml(const std::string& name) const {
    return "apiVersion: v1\nkind: Pod\nmetadata:\n  name: " + name + "\n  namespace: " + ns +
           "\n  labels: {app: " + name + "}\n  annotations:\n    orvu.test/port-forward.7000: echo\n" +
           "    orvu.test/port-forward.8080: http\nspec:\n  nodeName: " + node +
           "\n  containers:\n  - {name: main, image: registry.example/app:1}\n";
  }
  void apply(const std::string& yaml) const { orvu_test::apply_manifest(*cluster(), yaml); }
  // A pod of its own, Ready, for tests that delete it.
  void make_pod(const std::string& name) const {
    apply(pod_yaml(name));
    cluster()->kubectl("wait -n " + ns + " --for=condition=Ready pod/" + name + " --timeout=60s");
  }
};

const Pods& pods() {
  static Pods p;
  return p;
}

struct App : orvu_test::ServedApp {
  App() : ServedApp(cluster()->dir / "kubeconfig") {}
  std::string admin() const { return ids.at("admin"); }
};

bj::object target(const std::string& ctx, const std::string& ns, const std::string& kind, const std::string& name,
                  int remote, std::optional<int> local = std::nullopt) {
  bj::object t{{"context", ctx}, {"namespace", ns}, {"kind", kind}, {"name", name}, {"remotePort", remote}};
  if (local) t["localPort"] = *local;
  return t;
}

std::expected<bj::value, std::string> start(BridgeClient& c, bj::object t) {
  return c.invoke("start_port_forward", bj::object{{"target", std::move(t)}});
}
bj::value list(BridgeClient& c, const std::string& ctx) {
  auto r = c.invoke("list_port_forwards", bj::object{{"context", ctx}});
  EXPECT_TRUE(r) << r.error();
  if (!r)
    for (const auto& l : c.stderr_lines()) std::cerr << l << "\n";
  return r ? *r : bj::value();
}
std::expected<bj::value, std::string> stop(BridgeClient& c, const std::string& ctx, std::uint64_t id) {
  return c.invoke("stop_port_forward", bj::object{{"context", ctx}, {"id", id}});
}
std::uint16_t port_of(const bj::value& status) { return status.at("localPort").to_number<std::uint16_t>(); }
std::uint64_t id_of(const bj::value& status) { return status.at("id").to_number<std::uint64_t>(); }
// The listed forward of that id.
std::optional<bj::value> find_forward(const bj::value& listed, std::uint64_t id) {
  for (const auto& s : listed.as_array())
    if (id_of(s) == id) return s;
  return std::nullopt;
}

// A local TCP client.
struct Tcp {
  int fd = -1;
  int error = 0;  // errno of a failed connect
  Tcp(std::uint16_t port, const char* address = "127.0.0.1") {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ~Tcp() { close(); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;
  bool ok() const { return fd >= 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdown_write() const { ::shutdown(fd, SHUT_WR); }
  // Reads until `n` bytes came, the end of stream or `limit`.
  std::string read(std::size_t n, Clock::duration limit = 15s) const {
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True once the peer ended the stream (or cut it) within `limit`.
  bool reaches_end(Clock::duration limit = 15s) const {
    const auto end = Clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      auto got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
  }
};

bool refuses(std::uint16_t port) {
  Tcp t(port);
  return !t.ok() && t.error == ECONNREFUSED;
}

// Echoes `text` through a forward; what came back.
std::string echo(std::uint16_t port, const std::string& text) {
  Tcp t(port);
  if (!t.ok()) return "connect failed: " + std::string(std::strerror(t.error));
  if (!t.send(text)) return "send failed";
  return t.read(text.size());
}

// ---------------------------------------------------------------------------

TEST(ForwardCommandsCluster, PodForwardCarriesBytesBothWaysAndStops) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.admin();

  // Never connects: a context without a session has no forwards.
  EXPECT_EQ(list(c, ctx), bj::array());

  auto started = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(started) << started.error();
  const auto port = port_of(*started);
  EXPECT_NE(port, 0);
  EXPECT_EQ(*started, (bj::value{{"id", 1},           {"namespace", p.ns},   {"pod", "web"},
                                 {"label", "pod/web"}, {"remotePort", 7000}, {"localPort", port},
                                 {"bindAddress", "127.0.0.1"}, {"connections", 0}, {"error", nullptr}}));

  // Bytes go both ways, also a large block that needs many frames.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
  {
    Tcp one(port);
    ASSERT_TRUE(one.ok()) << std::strerror(one.error);
    ASSERT_TRUE(one.send("hello"));
    EXPECT_EQ(one.read(5), "hello");
    std::string back;
    std::thread writer([&] { EXPECT_TRUE(one.send(block)); });
    back = one.read(block.size(), 60s);
    writer.join();
    EXPECT_TRUE(back == block) << "the echoed block differs (" << back.size() << " bytes back)";

    // Two clients: connections 2, then 1 once one has gone.
    Tcp two(port);
    ASSERT_TRUE(two.ok());
    ASSERT_TRUE(two.send("x"));
    EXPECT_EQ(two.read(1), "x");
    EXPECT_TRUE(eventually([&] { return list(c, ctx).at(0).at("connections") == 2; }))
        << bj::serialize(list(c, ctx));
    two.close();
    EXPECT_TRUE(eventually([&] { return list(c, ctx).at(0).at("connections") == 1; }))
        << bj::serialize(list(c, ctx));

    // A stop with a client connected closes it and frees the port.
    auto stopped = stop(c, ctx, 1);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, bj::array());
    EXPECT_TRUE(one.reaches_end(5s)) << "the connected client was not closed by the stop";
    EXPECT_TRUE(eventually([&] { return refuses(port); }, 5s)) << "port " << port << " still accepts";
  }
  EXPECT_EQ(list(c, ctx), bj::array());

  // Ids go on after a stop; stopping an unknown id is no failure.
  auto next = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(id_of(*next), 2u);
  EXPECT_EQ(echo(port_of(*next), "again"), "again");
  auto unknown = stop(c, ctx, 99);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->as_array().size(), 1u);
  EXPECT_EQ(id_of(unknown->at(0)), 2u);
}

// Endpoints the tests write for Services without a selector; addresses from
// the cluster's pod range.
std::string endpoints_yaml(const std::string& ns, const std::string& name, const std::string& subsets) {
  return "apiVersion: v1\nkind: Service\nmetadata: {name: " + name + ", namespace: " + ns +
         "}\nspec:\n  ports:\n  - {port: 7000}\n---\napiVersion: v1\nkind: Endpoints\nmetadata: {name: " + name +
         ", namespace: " + ns + "}\nsubsets:\n" + subsets;
}

bool set_forward_settings(BridgeClient& c, const std::string& bind, bool close_when_gone) {
  auto r = c.invoke("set_forward_settings",
                    bj::object{{"forward", {{"bindAddress", bind}, {"closeWhenPodGone", close_when_gone}}}});
  EXPECT_TRUE(r) << r.error();
  return static_cast<bool>(r);
}

TEST(ForwardCommandsCluster, ServiceTargetsPickTheFirstReadyPod) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  const std::string ip = "198.18.200.";
  p.apply(endpoints_yaml(p.ns, "two-subsets",
                         "- notReadyAddresses:\n  - {ip: " + ip + "1, targetRef: {kind: Pod, name: unready}}\n"
                         "  ports: [{port: 7000}]\n"
                         "- addresses:\n  - {ip: " + ip + "2, targetRef: {kind: Pod, name: a}}\n"
                         "  - {ip: " + ip + "3, targetRef: {kind: Pod, name: b}}\n  ports: [{port: 7000}]\n") +
          "---\n" +
          endpoints_yaml(p.ns, "no-ref",
                         "- addresses:\n  - {ip: " + ip + "4}\n  - {ip: " + ip +
                             "5, targetRef: {kind: Node, name: c}}\n  ports: [{port: 7000}]\n") +
          "---\n" +
          endpoints_yaml(p.ns, "only-unready",
                         "- notReadyAddresses:\n  - {ip: " + ip + "6, targetRef: {kind: Pod, name: d}}\n"
                         "  ports: [{port: 7000}]\n"));
  App app;
  auto& c = *app.client;
  const std::string ctx = app.admin();

  struct Case {
    std::string kind, name, pod, error;
  };
  const std::vector<Case> cases{
      {"Service", "two-subsets", "a", ""},
      {"Service", "no-ref", "c", ""},
      {"Service", "only-unready", "", "Zu only-unready ist gerade kein bereiter Pod eingetragen"},
      {"Service", "absent", "", "Endpoints von absent nicht lesbar: "},
      {"service", "web", "", "Port-Weiterleitung gibt es nur für Pods und Services, nicht für service"},
      {"Deployment", "web", "", "Port-Weiterleitung gibt es nur für Pods und Services, nicht für Deployment"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind + " " + k.name);
    auto r = start(c, target(ctx, p.ns, k.kind, k.name, 7000));
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->at("pod"), bj::value(k.pod));
      EXPECT_EQ(r->at("label"), bj::value("svc/" + k.name));
      ASSERT_TRUE(stop(c, ctx, id_of(*r)));
    } else {
      ASSERT_FALSE(r) << bj::serialize(*r);
      EXPECT_EQ(r.error().substr(0, k.error.size()), k.error);
      if (k.name == "absent") {
        EXPECT_GT(r.error().size(), k.error.size()) << "the cause is missing";
      }
    }
  }
  EXPECT_EQ(list(c, ctx), bj::array()) << "a failed start left an entry";

  // A Service with a selector: the endpoints controller's address names the
  // pod; curl through the forward gets the pod's http service.
  std::expected<bj::value, std::string> web;
  ASSERT_TRUE(eventually([&] {
    web = start(c, target(ctx, p.ns, "Service", "web", 8080));
    return static_cast<bool>(web);
  }, 30s)) << web.error();
  EXPECT_EQ(web->at("pod"), "web");
  EXPECT_EQ(web->at("label"), "svc/web");
  auto curl = orvu_test::run_command("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port_of(*web)) + "/");
  EXPECT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, "hello from the node agent\n");
}

TEST(ForwardCommandsCluster, BindAddressesPortsAndSettingsChanges) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.admin();

  // Listed by local port, whatever the order of starting.
  std::vector<std::uint16_t> ports{free_port(), free_port(), free_port()};
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  ASSERT_EQ(ports.size(), 3u);
  for (int i : {1, 2, 0}) {
    auto r = start(c, target(ctx, p.ns, "Pod", "web", 7000, ports[i]));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(port_of(*r), ports[i]);
  }
  auto listed = list(c, ctx);
  ASSERT_EQ(listed.as_array().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(port_of(listed.at(i)), ports[i]);

  // A port in use.
  auto taken = start(c, target(ctx, p.ns, "Pod", "web", 7000, ports[0]));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "127.0.0.1:" + std::to_string(ports[0]) + " lokal nicht verfuegbar: Address already in use");

  // A settings change between two starts: the running forward keeps its
  // address, the next one takes the new.
  ASSERT_TRUE(set_forward_settings(c, "::1", true));
  auto v6 = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->at("bindAddress"), "::1");
  {
    Tcp t(port_of(*v6), "::1");
    ASSERT_TRUE(t.ok()) << std::strerror(t.error);
    ASSERT_TRUE(t.send("six"));
    EXPECT_EQ(t.read(3), "six");
  }
  EXPECT_EQ(find_forward(list(c, ctx), 1)->at("bindAddress"), "127.0.0.1");
  EXPECT_EQ(echo(ports[1], "still"), "still");

  ASSERT_TRUE(set_forward_settings(c, "localhost", true));
  auto named = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->at("bindAddress"), "localhost");
  EXPECT_NE(port_of(*named), 0);

  ASSERT_TRUE(set_forward_settings(c, "no-such-host.invalid", true));
  auto nowhere = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "no-such-host.invalid:0 lokal nicht verfuegbar: could not resolve to any address");
  EXPECT_EQ(list(c, ctx).as_array().size(), 5u) << "a failed start changed the list";

  // Unreadable targets fail before anything else.
  auto bad = c.invoke("start_port_forward",
                      bj::object{{"target", {{"context", ctx}, {"namespace", p.ns}, {"kind", "Pod"}, {"name", "web"},
                                             {"remotePort", 70000}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("remotePort"), std::string::npos) << bad.error();
  ASSERT_TRUE(set_forward_settings(c, "127.0.0.1", true));
}

TEST(ForwardCommandsCluster, PodWatchdogClosesTheForwardOfADeletedPod) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  p.make_pod("gone-on");
  p.make_pod("gone-off");
  App app;
  auto& c = *app.client;
  const std::string ctx = app.admin();

  auto on = start(c, target(ctx, p.ns, "Pod", "gone-on", 7000));
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(set_forward_settings(c, "127.0.0.1", false));
  auto off = start(c, target(ctx, p.ns, "Pod", "gone-off", 7000));
  ASSERT_TRUE(off) << off.error();
  ASSERT_TRUE(set_forward_settings(c, "127.0.0.1", true));
  auto never = start(c, target(ctx, p.ns, "Pod", "never-was", 7000));
  ASSERT_TRUE(never) << never.error();

  // A pod that never existed: the first check, made at once, closes it. The
  // list is read first: a probe of the port before that check would open a
  // forwarded connection whose own failure is the error the list shows.
  EXPECT_TRUE(eventually([&] {
    const auto f = find_forward(list(c, ctx), id_of(*never));
    return f && f->at("error") == "never-was existiert nicht mehr";
  })) << "the watchdog's text for a pod that never existed";
  EXPECT_TRUE(eventually([&] { return refuses(port_of(*never)); }, 10s));

  Tcp held(port_of(*on));
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.send("hi"));
  ASSERT_EQ(held.read(2), "hi");
  EXPECT_EQ(echo(port_of(*off), "ok"), "ok");

  cluster()->kubectl("delete pod -n " + p.ns + " gone-on gone-off --grace-period=0 --force --wait=true");
  // Within about 10 s (one check interval; the bound leaves room for a
  // busy machine): the error is set, the port refuses, the open
  // connection is cut and the forward is still listed. (No probing
  // connection before: its own failure would be the newest error.)
  EXPECT_TRUE(eventually([&] {
    const auto f = find_forward(list(c, ctx), id_of(*on));
    return f && f->at("error") == "gone-on existiert nicht mehr";
  }, 25s)) << bj::serialize(list(c, ctx));
  EXPECT_TRUE(eventually([&] { return refuses(port_of(*on)); }, 5s)) << "the port of a deleted pod still accepts";
  EXPECT_TRUE(held.reaches_end(5s)) << "the open connection was not cut";
  EXPECT_TRUE(eventually([&] {
    const auto f = find_forward(list(c, ctx), id_of(*on));
    return f && f->at("connections") == 0;
  }));
  const auto gone = find_forward(list(c, ctx), id_of(*on));
  ASSERT_TRUE(gone) << "the closed forward is no longer listed";
  EXPECT_EQ(gone->at("error"), "gone-on existiert nicht mehr");

  // Watchdog off: the port stays open, each connection is accepted and
  // closed at once, and the failure is stored.
  Tcp late(port_of(*off));
  ASSERT_TRUE(late.ok()) << std::strerror(late.error);
  (void)late.send("x");
  EXPECT_TRUE(late.reaches_end(15s));
  const auto kept = find_forward(list(c, ctx), id_of(*off));
  ASSERT_TRUE(kept);
  const std::string prefix = "Weiterleitung zu gone-off:7000 nicht moeglich: ";
  ASSERT_TRUE(kept->at("error").is_string()) << bj::serialize(*kept);
  EXPECT_EQ(std::string(kept->at("error").as_string()).substr(0, prefix.size()), prefix);
}

TEST(ForwardCommandsCluster, DisconnectClosesTheForwardsOfTheContext) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.admin();

  auto f = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(f) << f.error();
  Tcp held(port_of(*f));
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.send("hi"));
  ASSERT_EQ(held.read(2), "hi");
  const auto before = orvu_test::stream_audit(*cluster(), p.ns, "web", "portforward");

  // A Pod list on the same context holds the session through its pump.
  auto sub = c.invoke("subscribe", bj::object{{"target", bj::object{{"context", ctx},
                                                                     {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                                                                     {"scope", {{"kind", "namespace"}, {"namespace", p.ns}}}}},
                                              {"channel", BridgeClient::channel_arg(c.new_callback())}});
  ASSERT_TRUE(sub) << sub.error();

  const auto t0 = Clock::now();
  ASSERT_EQ(c.invoke("disconnect_context", bj::object{{"id", ctx}}), bj::value(nullptr));
  // The listener closes on its own task once the disconnect cancelled it.
  EXPECT_TRUE(eventually([&] { return refuses(port_of(*f)); }, 5s)) << "the port still accepts 5 s after the disconnect";
  EXPECT_TRUE(held.reaches_end(5s)) << "the client got no end of stream";
  EXPECT_EQ(list(c, ctx), bj::array());
  orvu_test::StreamAudit after;
  eventually([&] {
    after = orvu_test::stream_audit(*cluster(), p.ns, "web", "portforward");
    return after.open().empty();
  }, 5s - (Clock::now() - t0));
  EXPECT_FALSE(before.open().empty()) << "the connection's port-forward is not in the audit log as started";
  EXPECT_TRUE(after.open().empty()) << after.open().size() << " port-forward requests still open";

  // A stop for the disconnected context connects it again: a new session
  // with no forwards, whose ids start at 1 again.
  auto stopped = stop(c, ctx, id_of(*f));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, bj::array());
  auto again = start(c, target(ctx, p.ns, "Pod", "web", 7000));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(id_of(*again), 1u);
}

}  // namespace
