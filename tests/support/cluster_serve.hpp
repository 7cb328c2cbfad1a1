#pragma once
// The real program in --serve mode with a cluster's kubeconfig, as the cluster
// tests of the commands start it, and the ids it gives that kubeconfig's contexts.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/bridge_client.hpp"

namespace orvu_test {

// Starts the program with HOME `home`, the extra variables `env` and
// KUBECONFIG `kubeconfig`; throws when it does not start.
inline std::unique_ptr<BridgeClient> start_with_kubeconfig(const std::filesystem::path& kubeconfig,
                                                           const std::filesystem::path& home,
                                                           std::vector<std::pair<std::string, std::string>> env = {}) {
  ServeProcess opts;
  opts.home = home;
  opts.env = std::move(env);
  opts.env.emplace_back("KUBECONFIG", kubeconfig.string());
  auto c = BridgeClient::start(std::move(opts));
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// Context name -> id, as list_contexts answers; throws when it is refused.
inline std::map<std::string, std::string> context_ids(BridgeClient& c) {
  auto list = c.invoke("list_contexts");
  if (!list) throw std::runtime_error(list.error());
  std::map<std::string, std::string> ids;
  for (const auto& e : list->at("contexts").as_array())
    ids[std::string(e.at("contextName").as_string())] = std::string(e.at("id").as_string());
  return ids;
}

}  // namespace orvu_test
