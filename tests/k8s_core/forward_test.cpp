// The port-forward registry on its own: ids, the listing order, removal and
// the close at the end of a session. The forwards' network side is tested
// against the local test cluster (forward_commands_cluster_test).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "k8s_core/forward.hpp"
#include "platform/runtime.hpp"
#include "support/offline_client.hpp"

namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using k8s_core::ForwardEntry;
using k8s_core::ForwardRegistry;
using k8s_core::ForwardStatus;

using orvu_test::offline_client;

std::shared_ptr<ForwardEntry> entry(ForwardRegistry& reg, std::uint16_t local_port) {
  auto e = std::make_shared<ForwardEntry>();
  e->status.id = reg.take_id();
  e->status.local_port = local_port;
  e->status.pod = "p" + std::to_string(e->status.id);
  return e;
}

std::vector<std::uint64_t> ids(const std::vector<ForwardStatus>& listed) {
  std::vector<std::uint64_t> out;
  for (const auto& s : listed) out.push_back(s.id);
  return out;
}

TEST(ForwardRegistry, IdsCountFromOneAndTheListIsSortedStablyByLocalPort) {
  ForwardRegistry reg(offline_client(), "ctx");
  auto a = entry(reg, 9000);
  auto b = entry(reg, 8080);
  auto c = entry(reg, 5432);
  auto d = entry(reg, 8080);  // a tie keeps map (id) order
  for (const auto& e : {a, b, c, d}) ASSERT_TRUE(reg.register_forward(e));
  EXPECT_EQ(ids(reg.forward_statuses()), (std::vector<std::uint64_t>{3, 2, 4, 1}));

  // Removing cancels; an unknown id changes nothing; ids are never reused.
  reg.remove_forward(1);
  EXPECT_TRUE(a->cancel.is_cancelled());
  EXPECT_FALSE(b->cancel.is_cancelled());
  reg.remove_forward(77);
  EXPECT_EQ(ids(reg.forward_statuses()), (std::vector<std::uint64_t>{3, 2, 4}));
  EXPECT_EQ(reg.take_id(), 5u);
}

TEST(ForwardRegistry, CountsAndErrorsReachTheListedStatus) {
  ForwardRegistry reg(offline_client(), "ctx");
  auto e = entry(reg, 1234);
  ASSERT_TRUE(reg.register_forward(e));
  e->open_connections = 2;
  k8s_core::set_forward_connections(*e);
  k8s_core::report_forward_error(*e, "first");
  k8s_core::report_forward_error(*e, "second");
  auto listed = reg.forward_statuses();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].connections, 2u);
  EXPECT_EQ(listed[0].error, "second");
  EXPECT_EQ(bj::serialize(k8s_core::to_json(listed[0])),
            R"({"id":1,"namespace":"","pod":"p1","label":null,"remotePort":0,"localPort":1234,)"
            R"("bindAddress":"","connections":2,"error":"second"})");
}

TEST(ForwardRegistry, CloseCancelsEveryForwardAndRefusesLaterOnes) {
  ForwardRegistry reg(offline_client(), "ctx");
  auto a = entry(reg, 1);
  auto b = entry(reg, 2);
  ASSERT_TRUE(reg.register_forward(a));
  ASSERT_TRUE(reg.register_forward(b));
  reg.close();
  EXPECT_TRUE(a->cancel.is_cancelled());
  EXPECT_TRUE(b->cancel.is_cancelled());
  EXPECT_TRUE(reg.forward_statuses().empty());
  // A start that was under way when the session ended: refused, cancelled.
  auto late = entry(reg, 3);
  EXPECT_FALSE(reg.register_forward(late));
  EXPECT_TRUE(late->cancel.is_cancelled());
  EXPECT_TRUE(reg.forward_statuses().empty());
  reg.close();  // idempotent
}

TEST(ForwardRegistry, SettingsAreReplacedWhole) {
  ForwardRegistry reg(offline_client(), "ctx");
  EXPECT_EQ(reg.settings(), (k8s_core::ForwardSettings{"127.0.0.1", true}));
  reg.apply_forward_settings({"", false});
  EXPECT_EQ(reg.settings(), (k8s_core::ForwardSettings{"", false}));
}

}  // namespace
