#pragma once
// The real program in --serve mode with a cluster's kubeconfig, as the cluster
// tests of the commands start it, and the ids it gives that kubeconfig's contexts.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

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

// The program over a fresh home with `kubeconfig`, the ids of its contexts,
// and its texts in `language` (German, which the cluster tests' expected
// texts are in, unless a test asks otherwise); throws when it does not start.
struct ServedApp {
  TempDir home;
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;  // context name -> id

  explicit ServedApp(const std::filesystem::path& kubeconfig,
                     std::vector<std::pair<std::string, std::string>> env = {}, const std::string& language = "de") {
    client = start_with_kubeconfig(kubeconfig, home.path(), std::move(env));
    ids = context_ids(*client);
    auto set = client->invoke("set_language", boost::json::object{{"language", language}});
    if (!set) throw std::runtime_error(set.error());
  }
};

// Opens a stream of the page's kind with `cmd` (start_logs, start_shell):
// the context, the request and a channel on `callback`; its answer, and a
// failure of the test when it is refused.
inline std::expected<boost::json::value, std::string> start_stream(BridgeClient& c, std::string_view cmd,
                                                                   const std::string& context, boost::json::value req,
                                                                   std::uint64_t callback) {
  auto r = c.invoke(cmd, boost::json::object{{"context", context},
                                             {"request", std::move(req)},
                                             {"channel", BridgeClient::channel_arg(callback)}});
  EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
  return r;
}

// Hands the messages of channel `callback` to `take` one by one until `done`
// holds; false after `limit` or at the channel's end.
inline bool read_channel_until(BridgeClient& c, std::uint64_t callback, const std::function<bool()>& done,
                               const std::function<void(const boost::json::object&)>& take,
                               std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    auto item = c.next_channel_item(callback, left);
    if (!item || item->end) return false;
    take(item->message.as_object());
  }
  return true;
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

// The program over a fresh home in the temporary directory ("orvu-" and
// `tag`), removed again at the end, with the kubeconfig `prepare` answers
// (it may write one into the home first), and the ids of its contexts.
struct ServedCluster {
  std::filesystem::path home;
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;  // context name -> id

  ServedCluster(const std::string& tag,
                const std::function<std::filesystem::path(const std::filesystem::path& home)>& prepare)
      : home(std::filesystem::temp_directory_path() / ("orvu-" + tag)) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    client = start_with_kubeconfig(prepare(home), home);
    ids = context_ids(*client);
  }
  ~ServedCluster() {
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  ServedCluster(const ServedCluster&) = delete;
  ServedCluster& operator=(const ServedCluster&) = delete;

  std::expected<boost::json::value, std::string> call(std::string_view cmd, boost::json::value args) {
    return client->invoke(cmd, std::move(args), std::chrono::seconds(60));
  }
};

}  // namespace orvu_test
