#pragma once
// A Kubernetes client for tests that need one but no API server: its address
// is loopback port 9, where nothing listens, so a request it does send is
// refused at once.
#include <gtest/gtest.h>

#include "platform/kube/client.hpp"
#include "platform/kube/client_config.hpp"
#include "platform/runtime.hpp"

namespace orvu_test {

inline platform::kube::Client offline_client() {
  platform::kube::ClientConfig c;
  c.server = "https://127.0.0.1:9";
  auto client = platform::kube::Client::create(platform::runtime::executor(), c);
  EXPECT_TRUE(client) << client.error().describe();
  return *client;
}

}  // namespace orvu_test
