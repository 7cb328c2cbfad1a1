// A context's tunnel settings as the SSH transport's target.
#include "k8s_core/session_tunnel.hpp"

#include <gtest/gtest.h>

namespace k8s_core {
namespace {

TEST(SessionTunnel, SettingsBecomeTheBastionTargetWithJumpsWithoutKeepalive) {
  TunnelConfig config;
  config.host = "bastion.example";
  config.port = 2222;
  config.user = "ops";
  config.identity_file = "/home/u/.ssh/id_ed25519";
  config.keepalive_seconds = 15;
  config.jumps = {TunnelHop{"jump1", 22, "j", std::nullopt}, TunnelHop{"jump2", 2200, "k", "/keys/k"}};
  auto t = tunnel_spec_from_config(config);
  EXPECT_EQ(t.host, "bastion.example");
  EXPECT_EQ(t.port, 2222);
  EXPECT_EQ(t.user, "ops");
  EXPECT_EQ(t.identity_file, std::filesystem::path("/home/u/.ssh/id_ed25519"));
  EXPECT_EQ(t.keepalive_seconds, 15u);
  ASSERT_EQ(t.jumps.size(), 2u);
  EXPECT_EQ(t.jumps[0].host, "jump1");
  EXPECT_EQ(t.jumps[0].user, "j");
  EXPECT_EQ(t.jumps[0].port, 22);
  EXPECT_FALSE(t.jumps[0].identity_file);
  EXPECT_EQ(t.jumps[1].port, 2200);
  EXPECT_EQ(t.jumps[1].identity_file, std::filesystem::path("/keys/k"));
  for (const auto& j : t.jumps) {
    EXPECT_FALSE(j.keepalive_seconds);
    EXPECT_TRUE(j.jumps.empty());
  }
  // Without settings or without transport there is no state.
  ContextMeta meta;
  EXPECT_FALSE(context_tunnel_state(nullptr, meta));
  meta.tunnel = config;
  EXPECT_FALSE(context_tunnel_state(nullptr, meta));
}

}  // namespace
}  // namespace k8s_core
