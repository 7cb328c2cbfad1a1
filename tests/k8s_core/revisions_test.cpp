/*
 * Checks a Deployment's revision history, which is rebuilt from its ReplicaSets, and the command
 * that rolls back to one of them. A revision number is read from an annotation text; ReplicaSets
 * with another owner or no readable number are left out, and the others become rows. The rollback
 * looks up a ReplicaSet by the same owner and number and takes its pod template, or answers with a
 * refusal text. Both parts work on one RevisionSources value holding the Deployment's annotations
 * and the ReplicaSet objects.
 */
#include "k8s_core/revisions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "orvu_transport/catalog.hpp"
#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using orvu_test::parse;

TEST(RevisionText, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // One leading plus and leading zeros are accepted, blanks are not. 18446744073709551615 is 2^64
  // - 1, the largest value that fits; one more gives no value instead of wrapping to 0.
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"3a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_revision(c.text), c.value) << '"' << c.text << '"';
}

// A ReplicaSet with the owner, the revision annotation and the rest as given.
bj::value replica_set(const std::string& name, const std::string& owner, std::optional<std::string> revision,
                      const std::string& rest = "") {
  bj::object meta{{"name", name}, {"creationTimestamp", "2026-12-17T10:00:00Z"}};
  // An empty owner leaves the owner references out altogether, which makes an orphan.
  if (!owner.empty()) meta["ownerReferences"] = bj::array{bj::object{{"kind", "Deployment"}, {"name", owner}}};
  if (revision) meta["annotations"] = bj::object{{std::string(kRevisionAnnotation), *revision}};
  bj::object rs = rest.empty() ? bj::object() : parse(rest).as_object();
  // Set last, so the metadata built here replaces any that came with rest, such as the empty one
  // passed for web-2.
  rs["metadata"] = std::move(meta);
  return rs;
}

// Only container "a" has an image that is text, so the images of this ReplicaSet are just "web:2":
// the missing one, the number 7 and the init container's image do not count.
const std::string kTemplate =
    R"({"spec": {"template": {"metadata": {"labels": {"app": "web", "pod-template-hash": "abc123"}},
        "spec": {"containers": [{"name": "a", "image": "web:2"}, {"name": "b"}, {"name": "c", "image": 7}],
                 "initContainers": [{"name": "i", "image": "init:1"}]}}},
        "status": {"replicas": 2, "readyReplicas": 1}})";

TEST(DeploymentRevisions, BuiltFromTheOwnedReplicaSets) {
  RevisionSources s;
  s.annotations = parse(R"({"deployment.kubernetes.io/revision": "3"})").as_object();
  // Four of the nine become rows. The others have a blank or letters in the number, no annotation,
  // no owner or another owner. web-3 is marked "+3" while the Deployment says "3", so the current
  // row must be found by number, not by text.
  s.replica_sets = {
      replica_set("web-1", "web", "1", R"({"status": {"replicas": 0}})"),
      replica_set("web-3", "web", "+3", kTemplate),
      replica_set("web-2", "web", "2", R"({"metadata": {}, "status": {"replicas": 18446744073709551615}})"),
      replica_set("blank", "web", " 3"),
      replica_set("garbled", "web", "abc"),
      replica_set("unmarked", "web", std::nullopt),
      replica_set("orphan", "", "4"),
      replica_set("foreign", "other", "5"),
      replica_set("web-2b", "web", "2"),
  };
  // Index 8 is web-2b, the last entry above; adding or moving entries before it would put the
  // change cause on another ReplicaSet.
  s.replica_sets[8].as_object()["metadata"].as_object()["annotations"].as_object()[std::string(kChangeCauseAnnotation)] =
      "kubectl set image";
  const auto rows = build_revisions(s, "web");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // Highest first; equal revisions in list order.
  EXPECT_EQ(names, (std::vector<std::string>{"web-3", "web-2", "web-2b", "web-1"}));
  // Needed before the rows are indexed below, since the comparison of names does not stop the test
  // when it fails.
  ASSERT_EQ(rows.size(), 4u);
  const Revision three{3, "web-3", 2, 1, "2026-12-17T10:00:00Z", {"web:2"}, std::nullopt, true};
  EXPECT_EQ(rows[0], three);
  // A number beyond 64 signed bits, a missing status or field: 0.
  EXPECT_EQ(rows[1].replicas, 0);
  // web-1 has a status but no readyReplicas.
  EXPECT_EQ(rows[3].ready, 0);
  EXPECT_FALSE(rows[1].current);
  EXPECT_EQ(rows[2].change_cause, "kubectl set image");
  EXPECT_EQ(bj::serialize(to_json(rows[0])),
            R"({"revision":3,"name":"web-3","replicas":2,"ready":1,"createdAt":"2026-12-17T10:00:00Z",)"
            R"("images":["web:2"],"changeCause":null,"current":true})");

  // A Deployment without its own revision: rows, none current.
  s.annotations.reset();
  const auto uncurrent = build_revisions(s, "web");
  EXPECT_EQ(uncurrent.size(), 4u);
  for (const auto& r : uncurrent) EXPECT_FALSE(r.current) << r.name;
  // A namespace without ReplicaSets.
  EXPECT_TRUE(build_revisions(RevisionSources{}, "web").empty());
}

// The refusals are rendered when they are made, in the current language.
struct EnglishTexts {
  // Initialised before the constructor's body runs, so it holds the language that was set before
  // the switch to English.
  orvu_transport::Language old = orvu_transport::CatalogLanguage::get();
  EnglishTexts() { orvu_transport::CatalogLanguage::set(orvu_transport::Language::English); }
  // Runs also when a failed ASSERT leaves the test early, so later tests in the process get their
  // language back.
  ~EnglishTexts() { orvu_transport::CatalogLanguage::set(old); }
};

TEST(DeploymentRollback, TheTemplateOfTheRevisionAndTheChangeCause) {
  // Must exist before the first rollback_command call, because a refusal's text does not change
  // language afterwards.
  EnglishTexts english;
  RevisionSources s;
  s.annotations = parse(R"({"z": "last", "kubernetes.io/change-cause": "old cause",
                             "deployment.kubernetes.io/revision": "3", "a": "first"})")
                      .as_object();
  // "foreign" has the wanted revision 2 and stands first, so a lookup by number alone would pick
  // it. "bare" belongs to web but has no spec, which leads to the second refusal below.
  s.replica_sets = {replica_set("foreign", "other", "2", kTemplate), replica_set("web-2", "web", "2", kTemplate),
                    replica_set("bare", "web", "4"), replica_set("garbled", "web", "abc", kTemplate)};
  auto command = rollback_command(s, "shop", "web", 2);
  ASSERT_TRUE(command) << to_text(command.error());
  const auto* undo = std::get_if<RolloutUndoCommand>(&*command);
  ASSERT_NE(undo, nullptr);
  EXPECT_EQ(undo->target, (CommandTarget{{"apps", "v1", "Deployment"}, "shop", "web"}));
  EXPECT_EQ(undo->revision, 2u);
  // The pod-template-hash label is gone: the Deployment controller sets it per ReplicaSet, so it
  // must not go back into the Deployment's template.
  EXPECT_EQ(undo->template_.at("metadata").at("labels"), parse(R"({"app": "web"})"));
  EXPECT_EQ(undo->template_.at("spec"), parse(kTemplate).at("spec").at("template").at("spec"));
  // The Deployment's own annotations are kept and only the change cause is replaced. The revision
  // stays at "3", since numbering is the controller's task. The keys come out sorted, although the
  // source has "z" first.
  EXPECT_EQ(bj::serialize(undo->annotations),
            R"({"a":"first","deployment.kubernetes.io/revision":"3",)"
            R"("kubernetes.io/change-cause":"rollback to revision 2 via orvu k8s","z":"last"})");

  // Without annotations of its own: only the change cause.
  s.annotations.reset();
  auto plain = rollback_command(s, "shop", "web", 2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(bj::serialize(std::get<RolloutUndoCommand>(*plain).annotations),
            R"({"kubernetes.io/change-cause":"rollback to revision 2 via orvu k8s"})");

  struct Refusal {
    std::uint64_t revision;
    std::string text;
  };
  // Revision 5 has no ReplicaSet at all, while revision 4 has one without a template to return to.
  const Refusal refusals[] = {
      {5, "Revision 5 no longer exists — the controller prunes old ones (revisionHistoryLimit)."},
      {4, "ReplicaSet bare has no pod template."},
  };
  for (const auto& r : refusals) {
    auto refused = rollback_command(s, "shop", "web", r.revision);
    ASSERT_FALSE(refused) << r.revision;
    EXPECT_EQ(to_text(refused.error()), r.text);
  }
}

}  // namespace
}  // namespace k8s_core
