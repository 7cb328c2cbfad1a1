#include "k8s_core/watch_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace k8s_core {
namespace {

namespace bj = boost::json;

ObjectPtr obj(std::string ns, std::string name, std::string version) {
  bj::object meta{{"name", name}, {"resourceVersion", version}};
  if (!ns.empty()) meta["namespace"] = ns;
  return std::make_shared<const bj::value>(bj::object{{"metadata", meta}});
}

std::string version_of(const ObjectPtr& p) { return std::string(p->at("metadata").at("resourceVersion").as_string()); }

std::vector<std::string> names(const StoreReader& r) {
  std::vector<std::string> out;
  for (const auto& p : r.snapshot()) {
    const auto& m = p->at("metadata").as_object();
    std::string ns = m.contains("namespace") ? std::string(m.at("namespace").as_string()) + "/" : "";
    out.push_back(ns + std::string(m.at("name").as_string()) + "@" + version_of(p));
  }
  return out;
}

TEST(WatchStore, ApplyReplacesAndDeleteRemovesByNamespaceAndName) {
  auto [w, r] = make_store();
  w.apply(obj("a", "x", "1"));
  w.apply(obj("b", "x", "2"));
  w.apply(obj("", "x", "3"));
  EXPECT_EQ(names(r), (std::vector<std::string>{"x@3", "a/x@1", "b/x@2"}));
  auto before = r.get("a", "x");
  w.apply(obj("a", "x", "4"));
  // A reader's reference keeps the version it copied; the store has the new one.
  EXPECT_EQ(version_of(before), "1");
  EXPECT_EQ(version_of(r.get("a", "x")), "4");
  w.remove(*obj("a", "x", "5"));
  w.remove(*obj("zz", "gone", "6"));  // unknown: nothing happens
  EXPECT_EQ(names(r), (std::vector<std::string>{"x@3", "b/x@2"}));
  EXPECT_EQ(r.get("a", "x"), nullptr);
}

TEST(WatchStore, RelistKeepsOldObjectsVisibleUntilDone) {
  auto [w, r] = make_store();
  w.apply(obj("n", "old-1", "1"));
  w.apply(obj("n", "old-2", "1"));
  w.init();
  w.init_apply(obj("n", "new-1", "2"));
  w.init_apply(obj("n", "old-2", "2"));
  EXPECT_EQ(names(r), (std::vector<std::string>{"n/old-1@1", "n/old-2@1"}));
  w.init_done();
  EXPECT_EQ(names(r), (std::vector<std::string>{"n/new-1@2", "n/old-2@2"}));
  // An empty list empties the store.
  w.init();
  EXPECT_EQ(r.size(), 2u);
  w.init_done();
  EXPECT_EQ(r.size(), 0u);
}

// Each row is kept with its JSON text; a replaced object's text follows its
// new row, and an object stored without a row gets both made on reading.
TEST(WatchStore, RowTextsFollowTheirRows) {
  auto [w, r] = make_store();
  auto row_of = [](const std::string& name, const std::string& cell) {
    ResourceRow row;
    row.key = row.name = name;
    row.namespace_ = "n";
    row.columns = {{"cell", cell}};
    return std::make_shared<const ResourceRow>(row);
  };
  w.apply(obj("n", "a", "1"), row_of("a", "one \"quoted\""));
  w.init();
  w.init_apply(obj("n", "b", "1"), row_of("b", "listed"));
  w.init_apply(obj("n", "a", "2"), row_of("a", "two"));
  w.init_apply(obj("n", "c", "1"));  // no row given
  w.init_done();
  w.apply(obj("n", "b", "2"), row_of("b", "changed"));
  auto [rows, texts] = r.rows_and_texts("ConfigMap");
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(rows[1]->columns.at("cell"), "changed");
  EXPECT_EQ(rows[2]->name, "c");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(texts[i]);
    EXPECT_EQ(*texts[i], bj::serialize(to_json(*rows[i]))) << i;
  }
  EXPECT_EQ(*r.row_texts("ConfigMap")[0], *texts[0]);
  EXPECT_EQ(*row_text(*rows[0]), *texts[0]);
}

TEST(WatchStore, ObjectsWithoutMetadataStillHaveAPlace) {
  auto [w, r] = make_store();
  for (const char* text : {R"({})", R"([1,2])", R"({"metadata": {"name": 5, "namespace": null}})", R"("text")"})
    w.apply(std::make_shared<const bj::value>(bj::parse(text)));
  // All of them share the empty reference: the last one is kept.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r.snapshot().front(), bj::value("text"));
}

}  // namespace
}  // namespace k8s_core
