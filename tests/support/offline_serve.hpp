#pragma once
// The real program in --serve mode over a private home whose kubeconfig
// (HOME/.kube/config) names one context, "alpha", of a cluster that does not
// exist: nothing a test does through it may connect.
#include <filesystem>
#include <memory>
#include <string>

#include "k8s_core/context_store.hpp"
#include "support/serve_home.hpp"

namespace orvu_test {

struct OfflineServe {
  ServeHome home;
  std::filesystem::path kubeconfig = home.home / ".kube" / "config";
  std::string id;  // alpha's context id
  std::unique_ptr<BridgeClient> c;

  OfflineServe() {
    spit(kubeconfig, R"(apiVersion: v1
kind: Config
clusters:
- {name: c, cluster: {server: "https://127.0.0.1:9"}}
users:
- {name: u, user: {token: t}}
contexts:
- {name: alpha, context: {cluster: c, user: u}}
)");
    id = k8s_core::context_id(kubeconfig, "alpha");
  }

  // Starts the program once the test has prepared the home; no KUBECONFIG of
  // the caller's reaches it.
  void start() { c = home.start({{"KUBECONFIG", ""}}); }
};

}  // namespace orvu_test
