#include "k8s_core/row_event.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "k8s_core/subscription_key.hpp"
#include "k8s_core/summary.hpp"
#include <boost/json/parse.hpp>

namespace k8s_core {
namespace {

namespace bj = boost::json;

TEST(RowWire, MessagesAsTheChannelCarriesThem) {
  ResourceRow row = row_identity(bj::parse(
      R"({"metadata": {"name": "cm", "namespace": "a", "uid": "u-1", "creationTimestamp": "2024-05-01T14:00:00.500+02:00"}})"));
  row.columns = {{"data", "2"}, {"Age", "x"}};
  std::vector<RowEvent> events = {RowReset{}, RowApplied{row}, RowDeleted{"a/b"}};
  EXPECT_EQ(bj::serialize(rows_message(events)),
            R"({"kind":"rows","events":[{"type":"reset"},{"type":"applied","row":{"key":"u-1","name":"cm",)"
            R"("namespace":"a","createdAt":"2024-05-01T12:00:00.5Z","status":"unknown","reason":null,)"
            R"("columns":{"Age":"x","data":"2"}}},{"type":"deleted","key":"a/b"}]})");
  EXPECT_EQ(bj::serialize(status_message(SubStatus::loading())), R"({"kind":"status","status":{"state":"loading"}})");
  EXPECT_EQ(bj::serialize(status_message(SubStatus::ready())), R"({"kind":"status","status":{"state":"ready"}})");
  EXPECT_EQ(bj::serialize(to_json(SubStatus::degraded("d"))), R"({"state":"degraded","message":"d"})");
  EXPECT_EQ(bj::serialize(to_json(SubStatus::forbidden("f"))), R"({"state":"forbidden","message":"f"})");
  ResourceRow bare = row_identity(bj::parse(R"({"metadata": {"name": "n1"}})"));
  EXPECT_EQ(bj::serialize(resync_message({bare})),
            R"({"kind":"resync","rows":[{"key":"n1","name":"n1","namespace":null,"createdAt":null,)"
            R"("status":"unknown","reason":null,"columns":{}}]})");
}

TEST(RowWire, KeyLogFormAndScope) {
  EXPECT_EQ(log_form(SubscriptionKey{"ctx", {"", "v1", "Pod"}, Scope::all()}), "ctx/core/v1/Pod @*");
  EXPECT_EQ(log_form(SubscriptionKey{"c", {"apps", "v1", "Deployment"}, Scope::in("team-a")}),
            "c/apps/v1/Deployment @team-a");
  EXPECT_EQ(bj::serialize(to_json(Scope::all())), R"({"kind":"allNamespaces"})");
  EXPECT_EQ(bj::serialize(to_json(Scope::in("default"))), R"({"kind":"namespace","namespace":"default"})");
  EXPECT_EQ(log_form(SubStatus::degraded("m")), "Degraded(m)");
}

}  // namespace
}  // namespace k8s_core
