// The exec output mirror against real shells: a shell registry with the
// admin client of the local test cluster, whose node agent runs each exec as
// a real process in a PTY. ORVU_TEST_CLUSTER names the cluster directory;
// without it the test is skipped, except in CI (CI=true), where it fails.
#include <gtest/gtest.h>

#include "support/cluster_env.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "k8s_core/shell.hpp"
#include "platform/runtime.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_NODES");
  return usable ? orvu_test::cluster() : nullptr;
}

// Pod "p" with containers a and b in one namespace, and a pod of the same
// name in a second namespace.
struct Pods {
  std::string ns = orvu_test::unique_name("orvu-mirror");
  std::string other = orvu_test::unique_name("orvu-mirror-other");

  Pods() {
    const auto& c = *cluster();
    std::string node = c.vars.at("CLUSTER_NODES");
    node = node.substr(0, node.find(' '));
    fs::path yaml = fs::temp_directory_path() / (ns + ".yaml");
    std::ofstream out(yaml);
    for (const auto& n : {ns, other})
      out << "apiVersion: v1\nkind: Namespace\nmetadata: {name: " << n << "}\n---\n"
          << "apiVersion: v1\nkind: Pod\nmetadata: {name: p, namespace: " << n << "}\n"
          << "spec:\n  nodeName: " << node << "\n  containers:\n"
          << "  - {name: a, image: registry.example/app:1}\n"
          << "  - {name: b, image: registry.example/app:1}\n---\n";
    out.close();
    c.kubectl("apply -f " + yaml.string());
    for (const auto& n : {ns, other}) c.kubectl("wait -n " + n + " --for=condition=Ready pod/p --timeout=60s");
    fs::remove(yaml);
  }
  ~Pods() {
    for (const auto& n : {ns, other}) cluster()->try_kubectl("delete namespace " + n + " --wait=false");
  }
};

platform::kube::Client admin_client() {
  auto c = platform::kube::Client::create(rt::executor(), cluster()->config("admin"));
  if (!c) throw std::runtime_error(c.error().describe());
  return *c;
}

// Waits (bounded) until the shell reports running.
void wait_running(OpenedShell& shell) {
  auto ok = rt::block_on(rt::executor(), [](OpenedShell* s) -> rt::Task<bool> {
    for (;;) {
      auto st = s->status.borrow();
      if (st.state == ShellStatus::State::Running) co_return true;
      if (st.is_final()) co_return false;
      auto got = co_await rt::timeout(30s, s->status.changed());
      if (!got || !*got) co_return false;
    }
  }(&shell));
  ASSERT_TRUE(ok && *ok) << "shell " << shell.id << " did not reach running: " << shell.status.borrow().message;
}

// Everything the viewer receives until `want` is among it, or 30 s passed.
std::string receive_until(OpenedShell& shell, const std::string& want) {
  auto got = rt::block_on(rt::executor(), [](OpenedShell* s, std::string want) -> rt::Task<std::string> {
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      auto r = co_await rt::timeout(30s, s->output.recv());
      if (!r) break;  // time-out
      if (!*r) {
        if ((*r).error().is_lagged()) continue;
        break;  // closed
      }
      seen += ***r;
    }
    co_return seen;
  }(&shell, want));
  return got ? *got : std::string();
}

TEST(ShellMirrorCluster, BytesReachEveryShellOfThePodAndNoOther) {
  REQUIRE_CLUSTER();
  Pods pods;
  {
    ShellRegistry reg(admin_client(), "ctx");
    auto a = reg.open(ShellRequest{pods.ns, "p", "a", std::nullopt, 80, 24});
    auto b = reg.open(ShellRequest{pods.ns, "p", "b", std::nullopt, 80, 24});
    auto elsewhere = reg.open(ShellRequest{pods.other, "p", "a", std::nullopt, 80, 24});
    for (auto* s : {&a, &b, &elsewhere}) wait_running(*s);

    const std::string bytes = "\x1b[36m$ kubectl-exec: uname -a\x1b[0m\r\nLinux mirrored \xe2\x9c\x93\r\n";
    reg.echo_to_pod_shells(pods.ns, "p", bytes);
    // A pod without shells is left alone (and nothing fails).
    reg.echo_to_pod_shells(pods.ns, "no-such-pod", "x");

    for (auto* s : {&a, &b}) {
      EXPECT_NE(receive_until(*s, bytes).find(bytes), std::string::npos) << "viewer of shell " << s->id;
      auto scroll = reg.scrollback(s->id);
      ASSERT_TRUE(scroll);
      EXPECT_NE(scroll->find(bytes), std::string::npos) << "scrollback of shell " << s->id;
    }
    // The mirror has returned: what it did to the same-named pod elsewhere is done.
    auto other = reg.scrollback(elsewhere.id);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->find("mirrored"), std::string::npos);
    while (auto r = elsewhere.output.try_recv()) EXPECT_EQ((*r)->find("mirrored"), std::string::npos);

    // The shells keep working after a mirror: the user's own output follows it.
    reg.write(a.id, "echo after-$((6*7))\r");
    EXPECT_NE(receive_until(a, "after-42").find("after-42"), std::string::npos);
    reg.close();
  }
  rt::Runtime::shutdown_global();
}

}  // namespace
}  // namespace k8s_core
