#pragma once
// The program in --serve mode for the cluster tests of previews, execution
// and rollbacks: a copy of the local test cluster's kubeconfig plus "prod",
// the admin context once more, for the production mark; the Commands are
// real JSON sent through the command bridge.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/test_cluster.hpp"

namespace orvu_test::previews {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::cluster;

struct App : orvu_test::ServedCluster {
  explicit App(const std::string& tag)
      : ServedCluster("preview-" + tag, [](const fs::path& home) {
          const fs::path kubeconfig = home / "kubeconfig";
          fs::copy_file(cluster()->dir / "kubeconfig", kubeconfig);
          const auto* admin = cluster()->kubeconfig.context("admin");
          EXPECT_NE(admin, nullptr);
          orvu_test::shell(cluster()->vars.at("CLUSTER_KUBECTL") + " --kubeconfig=" + kubeconfig.string() +
                           " config set-context prod --cluster=" + admin->cluster + " --user=" + admin->user);
          return kubeconfig;
        }) {}

  std::expected<bj::value, std::string> preview(const std::string& context, bj::value command) {
    return client->invoke("preview_command", bj::object{{"context", ids.at(context)}, {"command", std::move(command)}},
                          60s);
  }
  bj::value preview_ok(const std::string& context, bj::value command) {
    auto r = preview(context, command);
    EXPECT_TRUE(r) << bj::serialize(command) << "\n" << r.error();
    return r ? *r : bj::value();
  }
  // execute_command with the confirmation (null when none is given).
  std::expected<bj::value, std::string> execute(const std::string& context, const bj::value& preview,
                                                std::optional<std::string> confirmation = std::nullopt) {
    return client->invoke("execute_command",
                          bj::object{{"context", ids.at(context)},
                                     {"preview", preview.at("id")},
                                     {"confirmation", confirmation ? bj::value(*confirmation) : bj::value(nullptr)}},
                          60s);
  }
  // The audit records the program wrote so far whose line holds `needle`.
  std::vector<std::string> audit_records(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& line : client->stdout_lines())
      if (line.find(" audit: Command ausgefuehrt ") != std::string::npos && line.find(needle) != std::string::npos)
        out.push_back(line);
    return out;
  }
  void call_ok(std::string_view cmd, bj::value args) {
    auto r = client->invoke(cmd, std::move(args));
    EXPECT_TRUE(r) << cmd << ": " << r.error();
  }
};

struct Namespace {
  std::string name = orvu_test::unique_name("orvu-preview");
  Namespace() { cluster()->kubectl("create namespace " + name); }
  ~Namespace() { cluster()->try_kubectl("delete namespace --wait=false " + name); }
};

// A failure text of a message key in either interface language.
inline bool text_is(const std::string& actual, const std::string& english, const std::string& german) {
  return actual == english || actual == german;
}

inline bj::value gvk(const std::string& group, const std::string& kind) {
  return bj::object{{"group", group}, {"version", "v1"}, {"kind", kind}};
}

inline bj::value command(const std::string& kind, const bj::value& g, const std::string& ns, const std::string& name,
                  bj::object extra = {}) {
  bj::object c{{"kind", kind}, {"gvk", g}, {"namespace", ns}, {"name", name}};
  for (auto& kv : extra) c[kv.key()] = kv.value();
  return c;
}

// The diff's kinds, and the texts of one kind.
inline std::vector<std::string> kinds(const bj::value& preview) {
  std::vector<std::string> out;
  for (const auto& l : preview.at("diff").as_array()) out.emplace_back(l.at("kind").as_string());
  return out;
}
inline std::vector<std::string> texts(const bj::value& preview, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : preview.at("diff").as_array())
    if (l.at("kind") == bj::value(kind)) out.emplace_back(l.at("text").as_string());
  return out;
}
inline bool all_of_kind(const bj::value& preview, const std::string& kind) {
  auto k = kinds(preview);
  return !k.empty() && std::all_of(k.begin(), k.end(), [&](const auto& x) { return x == kind; });
}

inline void apply_yaml(const fs::path& dir, const std::string& yaml) {
  orvu_test::spit(dir / "objects.yaml", yaml);
  cluster()->kubectl("apply -f " + (dir / "objects.yaml").string());
}

// Waits, 60 s at most, until the deployment controller has marked the
// Deployment with `revision`: before that its own write would change what a
// preview showed.
inline void wait_revision(const std::string& ns, const std::string& name, int revision) {
  cluster()->kubectl("wait --timeout=60s -n " + ns + " deployment/" + name +
                     " --for=jsonpath='{.metadata.annotations.deployment\\.kubernetes\\.io/revision}'=" +
                     std::to_string(revision));
}

inline std::string deployment_yaml(const std::string& ns, const std::string& name, int replicas) {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name + "\n  namespace: " + ns +
         "\nspec:\n  replicas: " + std::to_string(replicas) +
         "\n  selector:\n    matchLabels:\n      app: " + name +
         "\n  template:\n    metadata:\n      labels:\n        app: " + name +
         "\n    spec:\n      containers:\n      - name: c\n        image: registry.invalid/web:1\n";
}

}  // namespace orvu_test::previews
