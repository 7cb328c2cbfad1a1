/*
 * Feeds hand-built JSON objects to the object search and checks which hits return, in what order
 * and with which row contents. Cases mostly go through the local `search` helper, which names a
 * watch's kind first, offers that watch's objects next and takes the hits once after the last
 * watch. The cached-row test drives the same steps itself with ready-made rows.
 */
#include "k8s_core/search.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "k8s_core/summary.hpp"
#include "platform/json.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

const Gvk kPod{"", "v1", "Pod"};
const Gvk kDeployment{"apps", "v1", "Deployment"};
const Gvk kReplicaSet{"apps", "v1", "ReplicaSet"};

// Sets no uid, so the summarized row's key falls back to namespace and name, such as "shop/web-1".
bj::value named(std::string_view name, std::string_view ns = "default") {
  bj::object meta;
  meta.emplace("name", name);
  meta.emplace("namespace", ns);
  bj::object o;
  o.emplace("metadata", std::move(meta));
  return o;
}

// The watches a search walks: each a kind and its stored objects, in store
// order.
struct Watch {
  Gvk gvk;
  std::vector<bj::value> objects;
};

std::vector<ObjectHit> search(const std::vector<Watch>& watches, std::string_view query,
                              std::optional<std::uint64_t> limit = std::nullopt) {
  ObjectSearch s(query, limit);
  if (s.finds_nothing()) return {};
  for (const Watch& w : watches) {
    // The kind must be set before the offers: each hit carries the kind of the watch it was
    // offered under.
    s.begin_watch(w.gvk);
    for (const bj::value& o : w.objects) s.offer(o);
  }
  return s.take_hits();
}

std::vector<std::string> names(const std::vector<ObjectHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.row.name);
  return out;
}

TEST(Search, NeedleIsTrimmedAndLowerCased) {
  EXPECT_EQ(search_needle("  NGINX \t"), "nginx");
  EXPECT_EQ(search_needle("\xC2\xA0\xE3\x80\x80Web\xE2\x80\x83"), "web");  // Unicode spaces around
  // Lower-casing reaches beyond ASCII: the first letter's second byte goes from 84 to A4.
  EXPECT_EQ(search_needle("\xC3\x84pfel"), "\xC3\xA4pfel");
  // A blank query gives no needle instead of an empty one, which would be contained in every name.
  EXPECT_EQ(search_needle(" \n\t "), std::nullopt);
  EXPECT_EQ(search_needle(""), std::nullopt);
}

TEST(Search, RanksByNameLengthThenBytes) {
  const std::vector<Watch> watches = {
      {kPod, {named("nginx-7d9f"), named("redis-0"), named("my-nginx"), named("NGINX"), named("api-nginx-proxy")}},
  };
  // The lengths are 5, 8, 10 and 15. Where the match sits does not count: "my-nginx" comes before
  // "nginx-7d9f", although only the latter starts with the needle.
  EXPECT_EQ(names(search(watches, "  NGINX ")),
            (std::vector<std::string>{"NGINX", "my-nginx", "nginx-7d9f", "api-nginx-proxy"}));
  // The limit cuts the ranked list, not the walk: "NGINX" is offered fourth and is still the one
  // hit kept.
  EXPECT_EQ(names(search(watches, "nginx", 1)), (std::vector<std::string>{"NGINX"}));
  EXPECT_TRUE(search(watches, "nginx", 0).empty());
  EXPECT_TRUE(search(watches, "   ").empty());
  EXPECT_TRUE(search(watches, "postgres").empty());
}

TEST(Search, EqualLengthsInByteOrderOfTheOriginalNames) {
  const std::vector<Watch> watches = {{kPod, {named("abc"), named("Abc"), named("aBc")}}};
  // Upper-case ASCII letters have smaller byte values than lower-case ones, so "Abc" leads and
  // "aBc" precedes "abc".
  EXPECT_EQ(names(search(watches, "ABC")), (std::vector<std::string>{"Abc", "aBc", "abc"}));
}

TEST(Search, NoDeduplicationAcrossWatchesAndEachHitKeepsItsKind) {
  const std::vector<Watch> watches = {
      {kDeployment, {named("web-1", "shop")}},
      {kReplicaSet, {named("web-1", "shop")}},
      {kPod, {named("web-1", "shop"), named("other")}},
      {kPod, {named("web-1", "shop")}},  // the same kind watched in another scope
  };
  const auto hits = search(watches, "web");
  ASSERT_EQ(hits.size(), 4u);
  // Equal names keep the order they were found in.
  EXPECT_EQ(hits[0].gvk, kDeployment);
  EXPECT_EQ(hits[1].gvk, kReplicaSet);
  EXPECT_EQ(hits[2].gvk, kPod);
  EXPECT_EQ(hits[3].gvk, kPod);
  EXPECT_EQ(hits[0].row.key, "shop/web-1");
}

TEST(Search, RowsFollowTheWatchKind) {
  auto pod = platform::json::parse(
      R"({"metadata":{"name":"crashy","namespace":"a","uid":"u1"},"status":{"phase":"Running","containerStatuses":[
          {"ready":false,"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})");
  ASSERT_TRUE(pod);
  const auto hits = search({{kPod, {*pod}}}, "CRASH");
  ASSERT_EQ(hits.size(), 1u);
  // The watch's kind selects the summary: the waiting container turns the row to Error although
  // the phase is "Running".
  EXPECT_EQ(hits[0].row, summarize_object(*pod, "Pod"));
  EXPECT_EQ(hits[0].row.status, RowStatus::Error);
  EXPECT_EQ(platform::json::compact(bj::value(to_json(hits))),
            R"([{"gvk":{"group":"","version":"v1","kind":"Pod"},"row":{"key":"u1","name":"crashy","namespace":"a",)"
            R"("createdAt":null,"status":"error","reason":"CrashLoopBackOff","columns":{"phase":"Running",)"
            R"("ready":"0/1","restarts":"0"}}}])");
}

TEST(Search, OnlyNamesAreSearched) {
  // The needle stands in the namespace and a label, but there is no name to match.
  auto odd = platform::json::parse(R"({"metadata":{"namespace":"nginx","labels":{"app":"nginx"}}})");
  auto badname = platform::json::parse(R"({"metadata":{"name":["nginx"]}})");
  ASSERT_TRUE(odd && badname);
  // Non-string names and values that are not objects must be passed over without failing the
  // search.
  EXPECT_TRUE(search({{kPod, {*odd, *badname, bj::value("nginx"), bj::value(nullptr)}}}, "nginx").empty());
}

TEST(Search, UnicodeNames) {
  const std::vector<Watch> watches = {{kPod, {named("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), named("\xC3\x84PFEL-1")}}};
  // ΟΔΟΣ lower-cases with a final sigma, as does the query.
  EXPECT_EQ(search(watches, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82").size(), 1u);
  EXPECT_EQ(search(watches, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3").size(), 1u);
  // Matching uses the lower-cased name, while the hit keeps the original spelling.
  EXPECT_EQ(names(search(watches, "\xC3\xA4pfel")), (std::vector<std::string>{"\xC3\x84PFEL-1"}));
}

TEST(Search, CachedRowsAreUsedAsTheyAre) {
  std::deque<ResourceRow> rows;
  for (const char* name : {"nginx-7d9f", "my-nginx", "db"}) {
    ResourceRow r;
    r.key = name;
    r.name = name;
    // The status marks the rows, so the comparisons below show that they come through unchanged.
    r.status = RowStatus::Warning;
    rows.push_back(r);
  }
  ObjectSearch s("nginx", std::nullopt);
  s.begin_watch(kPod);
  for (const auto& r : rows) s.offer_row(r);
  const auto hits = s.take_hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].row, rows[1]);
  EXPECT_EQ(hits[1].row, rows[0]);
}

TEST(Search, DefaultLimitIsTwenty) {
  Watch w{kPod, {}};
  // Starting at 100 keeps the names equally long, so byte order equals numeric order and the first
  // twenty end at "pod-119".
  for (int i = 0; i < 30; ++i) w.objects.push_back(named("pod-" + std::to_string(100 + i)));
  const auto hits = search({w}, "pod", std::nullopt);
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits.front().row.name, "pod-100");
  EXPECT_EQ(hits.back().row.name, "pod-119");
  // An explicit limit may exceed the default; all 30 objects come back.
  EXPECT_EQ(search({w}, "pod", 1000).size(), 30u);
}

}  // namespace
}  // namespace k8s_core
