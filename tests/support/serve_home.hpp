#pragma once
// The real program in --serve mode over a private home, as the tests of the
// commands drive it: started without the test commands, HOME and
// XDG_CONFIG_HOME pointing into a fresh directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/bridge_client.hpp"
#include "support/config_env.hpp"

namespace orvu_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts the program with the given HOME, XDG_CONFIG_HOME and extra variables;
// null, and a failure of the test, when it does not start.
inline std::unique_ptr<BridgeClient> start_serve(const std::filesystem::path& home,
                                                 const std::filesystem::path& xdg_config_home, EnvList env = {}) {
  ServeProcess opts;
  opts.home = home;
  opts.xdg_config_home = xdg_config_home;
  opts.env = std::move(env);
  opts.args.clear();
  auto c = BridgeClient::start(std::move(opts));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

// HOME the directory, XDG_CONFIG_HOME its config/.
inline std::unique_ptr<BridgeClient> start_serve(const TempDir& home, EnvList env = {}) {
  return start_serve(home.path(), home.path() / "config", std::move(env));
}

// A private home: HOME inside a fresh directory, XDG_CONFIG_HOME = HOME/.config
// and the program's configuration directory in it.
struct ServeHome {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path xdg = home / ".config";
  std::filesystem::path cfg = xdg / "orvu" / "k8s";
  std::filesystem::path llm = xdg / "orvu" / "llm.json";

  ServeHome() { std::filesystem::create_directories(home); }

  std::unique_ptr<BridgeClient> start(EnvList env) const { return start_serve(home, xdg, std::move(env)); }
};

// A command's answer; a failure of the test when it is refused.
inline boost::json::value invoke_ok(BridgeClient& c, std::string_view cmd, boost::json::object args = {}) {
  auto r = c.invoke(cmd, std::move(args));
  EXPECT_TRUE(r.has_value()) << cmd << ": " << (r ? "" : r.error());
  return r ? *r : boost::json::value();
}

// Whether a line the program wrote to its standard output ends with `tail`.
inline bool has_line_ending(const BridgeClient& c, std::string_view tail) {
  for (const auto& l : c.stdout_lines())
    if (l.ends_with(tail)) return true;
  return false;
}

}  // namespace orvu_test
