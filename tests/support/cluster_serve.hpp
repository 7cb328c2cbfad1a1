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

#include <chrono>
#include <expected>
#include <thread>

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

// Opens a live list of `target` as a view does (subscribe with a channel of
// its own) and waits, 60 s at most, until its snapshot holds a row named
// `name`; the reason otherwise.
inline std::expected<void, std::string> watch_until_listed(BridgeClient& c, const boost::json::value& target,
                                                           const std::string& name) {
  using namespace std::chrono_literals;
  auto sub = c.invoke("subscribe", boost::json::object{{"target", target},
                                                       {"channel", BridgeClient::channel_arg(c.new_callback())}},
                      60s);
  if (!sub) return std::unexpected(sub.error());
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto snap = c.invoke("snapshot", boost::json::object{{"target", target}}, 60s);
    if (snap && snap->is_array())
      for (const auto& r : snap->as_array())
        if (r.at("name") == boost::json::value(name)) return {};
    std::this_thread::sleep_for(200ms);
  }
  return std::unexpected("the list of " + boost::json::serialize(target) + " never held " + name);
}

}  // namespace orvu_test
