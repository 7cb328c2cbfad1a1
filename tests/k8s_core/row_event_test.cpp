/*
 * Checks the JSON messages that carry table rows, their changes and the subscription status to the
 * page. Rows are built from object metadata, wrapped in reset, applied and deleted events, and
 * written either as a JSON tree or directly as text. The tree form is pinned by literal texts; the
 * text writers are then compared with the serialised tree, so the two must change together. A
 * batch of events keeps its finished message for all receivers. The last test covers the log forms
 * and scopes.
 */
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
  // The uid becomes the row's key. The time is converted to UTC and its fraction loses trailing
  // zeros: 14:00:00.500+02:00 becomes 12:00:00.5Z.
  ResourceRow row = row_identity(bj::parse(
      R"({"metadata": {"name": "cm", "namespace": "a", "uid": "u-1", "creationTimestamp": "2024-05-01T14:00:00.500+02:00"}})"));
  // Columns are written in byte order, not in the order given here, so "Age" comes before "data".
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
  // Without a uid the key falls back to the name, and a missing namespace or time is written as
  // null, not left out.
  ResourceRow bare = row_identity(bj::parse(R"({"metadata": {"name": "n1"}})"));
  EXPECT_EQ(bj::serialize(resync_message({bare})),
            R"({"kind":"resync","rows":[{"key":"n1","name":"n1","namespace":null,"createdAt":null,)"
            R"("status":"unknown","reason":null,"columns":{}}]})");
}

// The text writers must give exactly the bytes of the JSON trees above once
// serialised: the page cannot tell which of the two made a message.
TEST(RowWire, TextWritersMatchTheSerialisedTrees) {
  // Every byte class the serializer treats differently: quotes, backslash,
  // each control character (short and \u00XX forms), DEL, multi-byte UTF-8,
  // an embedded NUL, and the empty text.
  std::string controls;
  // Starts at 1 because NUL has an entry of its own below, where the length 6 is given since the
  // text would otherwise end at the NUL.
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  const std::vector<std::string> texts = {
      "",          "plain",        "q\"uote",        "back\\slash", controls,       std::string("nul\0in", 6),
      "del\x7f",   "Grüße 日本 🚀", "slash/ok",       "\u2028line",  "tab\tand\nnl", "<\\/script>",
  };
  std::vector<RowEvent> events{RowReset{}};
  std::vector<std::shared_ptr<const ResourceRow>> rows;
  RowTexts texts_of_rows;
  // Each text is used once as a key and once as a name. The different remainders mix present and
  // absent fields, so null and text are both written for namespace, time and reason, and empty as
  // well as filled columns occur.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ResourceRow r;
    r.key = texts[i];
    r.name = texts[(i + 1) % texts.size()];
    if (i % 2) r.namespace_ = texts[(i + 2) % texts.size()];
    if (i % 3) r.created_at = "2024-05-01T12:00:00Z";
    if (i % 4 == 1) r.reason = texts[(i + 3) % texts.size()];
    // Walks through the numeric values 0 to 3 of the enum.
    r.status = static_cast<RowStatus>(i % 4);
    if (i % 2 == 0) r.columns = {{texts[i], texts[(i + 5) % texts.size()]}, {"ready", "1/1"}};
    events.push_back(RowApplied{r});
    events.push_back(RowDeleted{texts[i]});
    rows.push_back(std::make_shared<const ResourceRow>(r));
    std::string one;
    append_json(one, r);
    EXPECT_EQ(one, bj::serialize(to_json(r))) << "row " << i;
    // Kept for the resync check, which builds its message from row texts already written.
    texts_of_rows.push_back(std::make_shared<const std::string>(one));
  }
  EXPECT_EQ(rows_message_text(events), bj::serialize(rows_message(events)));
  EXPECT_EQ(rows_message_text({}), bj::serialize(rows_message({})));
  texts_of_rows.insert(texts_of_rows.begin() + 1, nullptr);  // a missing row is left out, as in the tree
  // The gap goes to the same place in both lists; otherwise the two messages would differ in their
  // rows.
  rows.insert(rows.begin() + 1, nullptr);
  EXPECT_EQ(resync_message_from_texts(texts_of_rows), bj::serialize(resync_message(rows)));
  EXPECT_EQ(resync_message_from_texts({}), R"({"kind":"resync","rows":[]})");
}

// One batch, many receivers: the message is written once and every receiver
// sends the very same text.
TEST(RowWire, ABatchWritesItsMessageOnceForAllReceivers) {
  ResourceRow r;
  r.key = r.name = "a";
  auto batch = std::make_shared<const EventBatch>(std::vector<RowEvent>{RowApplied{r}, RowDeleted{"b"}});
  const auto& first = batch->message_text();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, bj::serialize(rows_message(batch->events())));
  // Compares addresses, not contents: a second call must hand out the stored text, and an equal
  // copy would fail.
  EXPECT_EQ(batch->message_text().get(), first.get());
}

TEST(RowWire, KeyLogFormAndScope) {
  // The empty group is logged as "core", and a scope over all namespaces as "*".
  EXPECT_EQ(log_form(SubscriptionKey{"ctx", {"", "v1", "Pod"}, Scope::all()}), "ctx/core/v1/Pod @*");
  EXPECT_EQ(log_form(SubscriptionKey{"c", {"apps", "v1", "Deployment"}, Scope::in("team-a")}),
            "c/apps/v1/Deployment @team-a");
  EXPECT_EQ(bj::serialize(to_json(Scope::all())), R"({"kind":"allNamespaces"})");
  EXPECT_EQ(bj::serialize(to_json(Scope::in("default"))), R"({"kind":"namespace","namespace":"default"})");
  EXPECT_EQ(log_form(SubStatus::degraded("m")), "Degraded(m)");
}

}  // namespace
}  // namespace k8s_core
