/*
 * Feeds manifest texts to manifest_target and checks either the target read from them or the
 * failure reported. Failures are compared as displayed text, so the language matters: the table
 * fixes it to English with a guard, while the later test passes it to to_text. The last test holds
 * the JSON form of a target.
 */
#include "k8s_core/manifest.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "orvu_transport/language_guard.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using orvu_transport::Language;
using orvu_transport::testing::LanguageGuard;

// What manifest_target answers, before any cluster is asked.
TEST(ManifestTarget, ChecksInOrderTheFirstFailingDecides) {
  struct Case {
    std::string name;
    std::string text;
    // The failure's text in English; empty: accepted as `target`.
    std::string error;
    // Compared only when error is empty; failing rows leave it as {}.
    ManifestTarget target;
  };
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
  const std::string empty = "Manifest cannot be read: Nothing entered yet.";
  const std::string multiple =
      "Manifest cannot be read: Several manifests at once are not supported — one change always targets exactly one "
      "object. Create them one after another.";
  // A value of the wrong type counts as missing, as does a document that is a list. With
  // apiVersion and kind both absent this text is the one expected, since apiVersion is checked
  // first.
  const std::string no_api_version =
      "Manifest cannot be read: `apiVersion` is missing — the type cannot be determined without it.";
  const std::string no_kind = "Manifest cannot be read: `kind` is missing.";
  const std::string no_name = "Manifest cannot be read: `metadata.name` is missing.";
  // For fields that are present as strings but empty. "apps/" lands here too: it splits into the
  // group "apps" and an empty version.
  const std::string incomplete = "Manifest cannot be read: apiVersion, kind and metadata.name have to be filled in.";
  // apiVersion splits at its first slash: "a/b/c" gives group "a" and version "b/c", and "v1"
  // without a slash gives the empty core group, the same as "/v1". An empty namespace stays an
  // empty string, distinct from none, whereas a numeric one is dropped without a failure. A syntax
  // error in a second document is reported instead of the several-manifests text.
  const std::vector<Case> cases = {
      {"empty", "", empty, {}},
      {"blanks", "   \n\t\n", empty, {}},
      {"comments", "# nothing\n# here\n", empty, {}},
      {"separators", "---\n---\n", empty, {}},
      {"two objects", cm + "---\n" + cm, multiple, {}},
      {"two objects with an empty document between", cm + "---\n---\n" + cm, multiple, {}},
      {"one object followed by a separator", cm + "---\n", "", {{"", "v1", "ConfigMap"}, std::nullopt, "a"}},
      {"json", R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a"}})", "",
       {{"", "v1", "ConfigMap"}, std::nullopt, "a"}},
      {"numeric apiVersion", "apiVersion: 1\nkind: ConfigMap\nmetadata:\n  name: a\n", no_api_version, {}},
      {"neither apiVersion nor kind", "metadata:\n  name: a\n", no_api_version, {}},
      {"a list, not an object", "- a\n- b\n", no_api_version, {}},
      {"no kind", "apiVersion: v1\nmetadata:\n  name: a\n", no_kind, {}},
      {"numeric kind", "apiVersion: v1\nkind: 7\nmetadata:\n  name: a\n", no_kind, {}},
      {"numeric name", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: 42\n", no_name, {}},
      {"metadata not an object", "apiVersion: v1\nkind: ConfigMap\nmetadata: a\n", no_name, {}},
      {"no metadata", "apiVersion: v1\nkind: ConfigMap\n", no_name, {}},
      {"empty version", "apiVersion: apps/\nkind: Deployment\nmetadata:\n  name: a\n", incomplete, {}},
      {"empty kind", "apiVersion: v1\nkind: \"\"\nmetadata:\n  name: a\n", incomplete, {}},
      {"empty name", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ''\n", incomplete, {}},
      {"core group written with a slash", "apiVersion: /v1\nkind: ConfigMap\nmetadata:\n  name: a\n", "",
       {{"", "v1", "ConfigMap"}, std::nullopt, "a"}},
      {"group with dots", "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata:\n  name: a\n", "",
       {{"networking.k8s.io", "v1", "Ingress"}, std::nullopt, "a"}},
      {"split at the first slash", "apiVersion: a/b/c\nkind: K\nmetadata:\n  name: a\n", "",
       {{"a", "b/c", "K"}, std::nullopt, "a"}},
      {"namespace given", cm + "  namespace: team-b\n", "", {{"", "v1", "ConfigMap"}, "team-b", "a"}},
      {"empty namespace given", cm + "  namespace: \"\"\n", "", {{"", "v1", "ConfigMap"}, "", "a"}},
      {"numeric namespace is none", cm + "  namespace: 5\n", "", {{"", "v1", "ConfigMap"}, std::nullopt, "a"}},
      {"syntax error in the first document", "apiVersion: v1\nkind: [ConfigMap\n",
       "Manifest cannot be read: error at line ", {}},
      {"syntax error after a complete document", cm + "---\nkind: a: b\n",
       "Manifest cannot be read: error at line 6, column ", {}},
  };
  // Must live through the loop, because to_text is called there without a language.
  LanguageGuard english(Language::English);
  for (const auto& c : cases) {
    auto got = manifest_target(c.text);
    if (c.error.empty()) {
      // Ends the test at the first wrong row, as the next line dereferences the result.
      ASSERT_TRUE(got) << c.name << ": " << to_text(got.error());
      EXPECT_EQ(*got, c.target) << c.name << ": " << bj::serialize(to_json(*got));
    } else {
      ASSERT_FALSE(got) << c.name << ": accepted as " << bj::serialize(to_json(*got));
      // Only the beginning is compared, so the syntax error rows can leave out the position and
      // the parser's own wording.
      EXPECT_TRUE(to_text(got.error()).starts_with(c.error)) << c.name << ": " << to_text(got.error());
    }
  }
}

TEST(ManifestTarget, TextsInTheLanguageOfTheDisplayAndParserTextsInEnglish) {
  // One error is rendered in both languages, so the language is chosen when the text is made, not
  // when the check fails.
  auto empty = manifest_target("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(to_text(empty.error(), Language::German), "Manifest nicht lesbar: Noch nichts eingegeben.");
  EXPECT_EQ(to_text(empty.error(), Language::English), "Manifest cannot be read: Nothing entered yet.");
  // The list is never closed, which makes the parser fail. Only the prefix is translated; the
  // parser's part stays English in the German text.
  auto broken = manifest_target("a: [1\n");
  ASSERT_FALSE(broken);
  const std::string de = to_text(broken.error(), Language::German);
  EXPECT_TRUE(de.starts_with("Manifest nicht lesbar: error at line ")) << de;
  EXPECT_NE(de.find("column"), std::string::npos) << de;
}

TEST(ManifestTarget, JsonKeysInOrder) {
  // No namespace has to appear as null rather than as an absent key. Comparing the serialized
  // string makes the key order count.
  const ManifestTarget t{{"apps", "v1", "Deployment"}, std::nullopt, "web"};
  EXPECT_EQ(bj::serialize(to_json(t)),
            R"({"gvk":{"group":"apps","version":"v1","kind":"Deployment"},"namespace":null,"name":"web"})");
}

}  // namespace
}  // namespace k8s_core
