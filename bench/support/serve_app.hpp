#pragma once
// The real program in --serve mode for the benchmarks that drive it through
// its command bridge: the cluster's kubeconfig, a private home, and the id of
// the cluster's admin context.
#include <memory>
#include <string>

#include "support/bridge_client.hpp"
#include "support/kubectl.hpp"

namespace orvu_bench {

struct ServeApp {
  orvu_test::TempDir home;
  std::unique_ptr<orvu_test::BridgeClient> client;
  std::string context;  // the admin context's id
};

// The benchmark stops when the program does not start or lists no admin context.
inline std::unique_ptr<ServeApp> serve_app(const std::string& kubeconfig) {
  auto app = std::make_unique<ServeApp>();
  orvu_test::ServeProcess opts;
  opts.home = app->home.path();
  opts.env = {{"KUBECONFIG", kubeconfig}};
  auto started = orvu_test::BridgeClient::start(std::move(opts));
  if (!started) die(started.error());
  app->client = std::move(*started);
  auto list = app->client->invoke("list_contexts");
  if (!list) die(list.error());
  for (const auto& e : list->at("contexts").as_array())
    if (e.at("contextName") == "admin") app->context = std::string(e.at("id").as_string());
  if (app->context.empty()) die("the cluster's kubeconfig has no admin context");
  return app;
}

}  // namespace orvu_bench
