/*
 * Checks how the fields of a Kubernetes kind are read from an OpenAPI v3 document, for a given
 * path inside the object. The group and version give the document's path on the server, and a
 * cache keeps parsed documents under that path. In the document the kind's schema is found by its
 * group, version and kind, then the path is walked through properties, references and array items.
 * The properties at the end become fields with a type, a required mark and the first sentence of
 * their description. A step that leads nowhere gives an empty list.
 */
#include "k8s_core/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using orvu_test::parse;

TEST(SchemaFields, DocumentPaths) {
  // The core group lies under /api, named groups under /apis. The kind is not part of the path, so
  // all kinds of one group and version share a document.
  EXPECT_EQ(openapi_document_path({"", "v1", "Pod"}), "/openapi/v3/api/v1");
  EXPECT_EQ(openapi_document_path({"apps", "v1", "Deployment"}), "/openapi/v3/apis/apps/v1");
  EXPECT_EQ(openapi_document_path({"networking.k8s.io", "v1", "Ingress"}), "/openapi/v3/apis/networking.k8s.io/v1");
}

TEST(SchemaFields, FirstSentence) {
  struct Case {
    const char* description;
    const char* doc;
  };
  // A full stop ends the sentence only when a blank follows, so the one in "1.2" is passed over.
  // Without such a stop the whole trimmed text is the answer.
  const Case cases[] = {
      {"Two sentences. The second one.", "Two sentences."},
      {"Only one full stop at the end.", "Only one full stop at the end."},
      {"   Leading blanks. And more.", "Leading blanks."},
      {"\n\tTrimmed\t\n", "Trimmed"},
      {"Version 1.2 is meant. Next.", "Version 1.2 is meant."},
      {"No stop at all", "No stop at all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_sentence(c.description), c.doc) << c.description;
}

// A small document in the form the API server writes.
const char* const kDocument = R"({
  "components": {"schemas": {
    "b.Widget": {
      "x-kubernetes-group-version-kind": [{"group": "demo.test", "version": "v1", "kind": "Widget"}],
      "properties": {"spec": {"type": "string"}}},
    "a.Widget": {
      "x-kubernetes-group-version-kind": [{"group": "demo.test", "version": "v1", "kind": "Widget"}],
      "required": ["spec", 7],
      "properties": {
        "spec": {"allOf": [{"$ref": "#/components/schemas/a.WidgetSpec"}], "description": "Own text. Not shown."},
        "metadata": {"$ref": "#/components/schemas/meta.ObjectMeta"},
        "kind": {"type": "string", "description": "  Kind is the type. Servers infer it.  "},
        "apiVersion": {"type": "string"}}},
    "a.WidgetSpec": {
      "description": "The desired state. Of a widget.",
      "type": "object",
      "properties": {
        "ports": {"type": "array", "items": {"$ref": "#/components/schemas/a.Port"}},
        "size": {"type": "integer", "description": "Size in bytes."},
        "loose": {"$ref": "#/components/schemas/missing.Type"}}},
    "a.Port": {
      "required": ["target"],
      "properties": {
        "target": {"description": "Number or name of the port.", "x-kubernetes-int-or-string": true},
        "name": {"type": "string"}}},
    "meta.ObjectMeta": {"type": "object", "description": "Standard metadata.", "properties": {"name": {"type": "string"}}},
    "core.Thing": {
      "x-kubernetes-group-version-kind": [{"version": "v1", "kind": "Thing"}, {"group": 5, "version": "v2", "kind": "Thing"}],
      "properties": {"x": {"type": "boolean"}}}
  }}
})";

// Comparing serialised text checks the order of the fields together with their contents.
std::string fields_text(const std::vector<Field>& fields) { return bj::serialize(to_json(fields)); }

TEST(SchemaFields, WalksTheKindsSchema) {
  const bj::value doc = parse(kDocument);
  const Gvk widget{"demo.test", "v1", "Widget"};
  struct Case {
    const char* name;
    Gvk gvk;
    // Property names from the kind's root downwards; an empty path asks for the top-level fields.
    std::vector<std::string> path;
    const char* fields;
  };
  // Two schemas claim the kind Widget, and b.Widget is written first in the document, yet a.Widget
  // must win. Required fields come first and the rest follow by name: "target" stands before
  // "name" in a port. The 7 in the required list names no field and is skipped. "loose" refers to
  // a missing schema, so it is listed as an object without a description, and walking into it
  // finds nothing.
  const std::vector<Case> cases = {
      // The first schema in key order names the kind; a required field
      // first, a referenced one typed and described by what it refers to.
      {"top level", widget, {},
       R"([{"name":"spec","kind":"object","required":true,"doc":"The desired state."},)"
       R"({"name":"apiVersion","kind":"string","required":false,"doc":null},)"
       R"({"name":"kind","kind":"string","required":false,"doc":"Kind is the type."},)"
       R"({"name":"metadata","kind":"object","required":false,"doc":"Standard metadata."}])"},
      {"through allOf", widget, {"spec"},
       R"([{"name":"loose","kind":"object","required":false,"doc":null},)"
       R"({"name":"ports","kind":"array","required":false,"doc":null},)"
       R"({"name":"size","kind":"integer","required":false,"doc":"Size in bytes."}])"},
      {"an array entered through its items; int-or-string is object", widget, {"spec", "ports"},
       R"([{"name":"target","kind":"object","required":true,"doc":"Number or name of the port."},)"
       R"({"name":"name","kind":"string","required":false,"doc":null}])"},
      {"a list index is no key", widget, {"spec", "ports", "0"}, "[]"},
      {"an unknown key", widget, {"status"}, "[]"},
      {"no properties at the end", widget, {"spec", "size"}, "[]"},
      {"a reference that leads nowhere", widget, {"spec", "loose"}, "[]"},
      {"a misspelled kind", {"demo.test", "v1", "Widgte"}, {}, "[]"},
      {"another version", {"demo.test", "v2", "Widget"}, {}, "[]"},
      {"a missing group is the core group", {"", "v1", "Thing"}, {},
       R"([{"name":"x","kind":"boolean","required":false,"doc":null}])"},
      {"a group that is not text is the core group", {"", "v2", "Thing"}, {},
       R"([{"name":"x","kind":"boolean","required":false,"doc":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_text(schema_fields_in(doc, c.gvk, c.path)), c.fields) << c.name;
  // A document of the wrong shape, with a number for the components or an array at the top, gives
  // no fields instead of an error.
  EXPECT_TRUE(schema_fields_in(parse(R"({"components": 1})"), widget, {}).empty());
  EXPECT_TRUE(schema_fields_in(parse("[]"), widget, {}).empty());
}

TEST(SchemaFields, CacheHandsOutTheSameDocument) {
  OpenApiCache cache;
  // A path that was never inserted gives a null pointer, so the caller can tell it has to fetch
  // the document.
  EXPECT_EQ(cache.find("/openapi/v3/api/v1"), nullptr);
  auto doc = std::make_shared<const bj::value>(parse(kDocument));
  cache.insert("/openapi/v3/api/v1", doc);
  // The same object must come back, not a copy, so one parsed document serves every lookup.
  EXPECT_EQ(cache.find("/openapi/v3/api/v1").get(), doc.get());
  EXPECT_EQ(cache.find("/openapi/v3/apis/apps/v1"), nullptr);
  // The two lookups that missed must not have left entries behind.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace k8s_core
