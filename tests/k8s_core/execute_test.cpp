/*
 * Pins the rule that decides whether a typed confirmation lets an action through, and the JSON
 * form of an audit entry. The word is compared with the object's name only when the target is
 * production and the risk is destructive; in the other tested combinations it has no influence.
 */
#include "k8s_core/execute.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace k8s_core {
namespace {

namespace bj = boost::json;

TEST(ExecuteConfirmation, OnlyProductionDeletesNeedTheExactName) {
  struct Case {
    bool production;
    Risk risk;
    // nullopt means no word was given, which differs from an empty one; a production delete
    // refuses both.
    std::optional<std::string> word;
    bool accepted;
  };
  const std::string name = "web";
  const Case cases[] = {
      {true, Risk::Destructive, "web", true},
      {true, Risk::Destructive, std::nullopt, false},
      {true, Risk::Destructive, "Web", false},   // case counts
      {true, Risk::Destructive, "web ", false},  // no trimming
      {true, Risk::Destructive, " web", false},
      {true, Risk::Destructive, "", false},
      {true, Risk::Mutating, "nope", true},  // a scale ignores the word
      {true, Risk::Mutating, std::nullopt, true},
      {false, Risk::Destructive, "nope", true},  // an ordinary delete too
      {false, Risk::Destructive, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(confirmation_accepted(c.production, c.risk, c.word, name), c.accepted)
        << c.production << " " << risk_name(c.risk) << " " << c.word.value_or("(null)");
}

TEST(ExecuteAuditEntry, KeysInOrder) {
  const AuditEntry ok{"delete ConfigMap dev/cm", Risk::Destructive, true, std::nullopt};
  // Compared as text, so key order counts. An absent message is still written, as null, which
  // keeps the same four keys in both entries.
  EXPECT_EQ(bj::serialize(to_json(ok)),
            R"({"description":"delete ConfigMap dev/cm","risk":"destructive","succeeded":true,"message":null})");
  const AuditEntry refused{"scale Deployment dev/web auf -1", Risk::Mutating, false, "invalid"};
  EXPECT_EQ(bj::serialize(to_json(refused)),
            R"({"description":"scale Deployment dev/web auf -1","risk":"mutating","succeeded":false,"message":"invalid"})");
}

}  // namespace
}  // namespace k8s_core
