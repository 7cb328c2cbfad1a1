#pragma once
// Field names for the YAML editor's completion, from the cluster's own
// OpenAPI v3 documents: custom resources and version differences come out
// right without any schema shipped with the program.
//
// The document of a group version is fetched once per session and kept in
// the session's OpenApiCache; an empty answer means nothing is known there
// (no document, no schema for the kind, no such key, no properties).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_core/gvk.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kSchemaLogTarget = "k8s_core::schema";

// One field of a schema; the JSON keys are name, kind, required, doc.
struct Field {
  std::string name;
  // The schema's "type"; "object" when it names none (int-or-string fields).
  std::string kind;
  // Listed in the "required" list of the schema that holds it.
  bool required = false;
  // The first sentence of the description; none without one.
  std::optional<std::string> doc;
  bool operator==(const Field&) const = default;
};

boost::json::value to_json(const std::vector<Field>& fields);

// "/openapi/v3/apis/<group>/<version>", "/openapi/v3/api/<version>" for the
// core group.
std::string openapi_document_path(const Gvk& gvk);

// A description's first sentence: trimmed, cut right after the first ". ",
// trimmed again.
std::string first_sentence(std::string_view description);

// The fields at `path` (mapping keys from the manifest's root; arrays are
// entered through their items, so list indices are never keys) of the kind's
// schema in `document`: required ones first, then by name in byte order.
std::vector<Field> schema_fields_in(const boost::json::value& document, const Gvk& gvk,
                                    const std::vector<std::string>& path);

// The parsed OpenAPI documents of one session, by document path. Documents
// are shared and never changed, so a hit hands out a reference; entries are
// never evicted and live as long as the session. The lock is held only for
// a lookup or an insert, never across a request.
class OpenApiCache {
 public:
  using Document = std::shared_ptr<const boost::json::value>;
  Document find(const std::string& path) const;
  void insert(std::string path, Document document);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Document> documents_;
};

// "schema_fields" once the session is had: the kind's document from the
// cache, else fetched with `client` (GET, Accept application/json) and
// cached; a failed fetch logs WARN "openapi schema not readable" {pfad,
// error}, caches nothing and answers no fields. Every answer made from a
// document logs DEBUG "schema fields" {kind, path, count}.
platform::runtime::Task<std::vector<Field>> schema_fields(platform::kube::Client client, OpenApiCache& cache, Gvk gvk,
                                                         std::vector<std::string> path);

}  // namespace k8s_core
