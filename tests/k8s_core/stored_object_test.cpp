/*
 * Checks how an object is matched against a namespace and a name, and how a stored one is copied
 * out. is_named tells an absent namespace from an empty one, while the store's index files both
 * under "". For that reason stored_copy takes the result of a lookup together with the wanted
 * names and tests the found object again before it copies it. An empty lookup gives an empty
 * result.
 */
#include "k8s_core/stored_object.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

using orvu_test::parse;

TEST(StoredObject, NamesMatchExactlyAndAbsentEqualsOnlyAbsent) {
  struct Case {
    const char* object;
    std::optional<std::string> ns;
    const char* name;
    bool match;
  };
  // A null namespace matches an object whose namespace is absent or not a string, such as 7; ""
  // matches just an explicit "". A name that is not a string matches nothing, so the number 5 is
  // not "5".
  const Case cases[] = {
      {R"({"metadata":{"name":"a","namespace":"x"}})", "x", "a", true},
      {R"({"metadata":{"name":"a","namespace":"x"}})", "y", "a", false},
      {R"({"metadata":{"name":"a","namespace":"x"}})", std::nullopt, "a", false},
      {R"({"metadata":{"name":"a"}})", std::nullopt, "a", true},
      {R"({"metadata":{"name":"a"}})", "", "a", false},
      {R"({"metadata":{"name":"a","namespace":""}})", "", "a", true},
      {R"({"metadata":{"name":"a","namespace":""}})", std::nullopt, "a", false},
      {R"({"metadata":{"name":"A","namespace":"x"}})", "x", "a", false},
      {R"({"metadata":{"namespace":"x"}})", "x", "", false},
      {R"({"metadata":{"name":5}})", std::nullopt, "5", false},
      {R"({"metadata":{"name":"a","namespace":7}})", std::nullopt, "a", true},
      {R"({"name":"a"})", std::nullopt, "a", false},
      {R"("a")", std::nullopt, "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_named(parse(c.object), c.ns, c.name), c.match) << c.object << " ns=" << c.ns.value_or("(none)");
}

TEST(StoredObject, TheStoreIndexFilesClusterObjectsUnderTheEmptyNamespace) {
  auto [writer, reader] = make_store();
  writer.apply(std::make_shared<const bj::value>(parse(R"({"metadata":{"name":"n1","uid":"u1"},"spec":{}})")));
  const Gvk node{"", "v1", "Node"};
  // The index answers "" for the cluster-scoped node; only a null namespace names it.
  ASSERT_TRUE(reader.find("", "n1"));
  EXPECT_FALSE(stored_copy(reader.find("", "n1"), node, std::string(""), "n1"));
  auto copy = stored_copy(reader.find("", "n1"), node, std::nullopt, "n1");
  ASSERT_TRUE(copy);
  // The copy is the listed object with apiVersion and kind from the gvk.
  EXPECT_EQ(copy->object.at("apiVersion"), "v1");
  EXPECT_EQ(copy->object.at("kind"), "Node");
  EXPECT_FALSE(stored_copy(reader.find("", "n2"), node, std::nullopt, "n2"));

  writer.apply(std::make_shared<const bj::value>(
      parse(R"({"apiVersion":"apps/v1beta9","kind":"Own","metadata":{"name":"d","namespace":"x"}})")));
  // The gvk fills gaps and does not overwrite: the object brings its own apiVersion and kind, and
  // both survive although the gvk says apps/v1 and Deployment.
  auto own = stored_copy(reader.find("x", "d"), Gvk{"apps", "v1", "Deployment"}, std::string("x"), "d");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->object.at("apiVersion"), "apps/v1beta9");
  EXPECT_EQ(own->object.at("kind"), "Own");
  auto filled = stored_copy(reader.find("x", "d"), Gvk{"apps", "v1", "Deployment"}, std::string("x"), "d");
  ASSERT_TRUE(filled);
  // A private copy: the stored object stays as it was.
  filled->object.as_object().erase("kind");
  EXPECT_EQ(reader.get("x", "d")->at("kind"), "Own");
}

}  // namespace
}  // namespace k8s_core
