/*
 * Lists the fields found at a path inside a Kubernetes kind, from the cluster's OpenAPI v3
 * documents. schema_fields takes the document for the group and version from an OpenApiCache or
 * fetches it, then schema_fields_in finds the kind's schema, follows the path through references
 * and array items, and describes the properties there. The helpers return pointers and references
 * into the document, so it has to stay alive during the walk. Whatever cannot be found gives an
 * empty list and no error.
 */
#include "k8s_core/schema.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/log.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// The early return matters: for blank text both searches give npos and the substr would throw. The
// result is a view into the argument.
std::string_view trim(std::string_view s) {
  const auto from = s.find_first_not_of(kBlanks);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(kBlanks) - from + 1);
}

// Null when a level is missing or is not an object.
const bj::object* schemas_of(const bj::value& document) {
  const bj::object* root = document.if_object();
  const bj::value* components = root ? root->if_contains("components") : nullptr;
  const bj::object* c = components ? components->if_object() : nullptr;
  const bj::value* schemas = c ? c->if_contains("schemas") : nullptr;
  return schemas ? schemas->if_object() : nullptr;
}

const bj::string* string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// One level of reference: "$ref", or a one-element "allOf" holding one, by
// the name after its last "/" in components.schemas. A reference that leads
// nowhere leaves the schema as it is.
const bj::value& resolve(const bj::value& schema, const bj::object& schemas) {
  const bj::object* o = schema.if_object();
  if (!o) return schema;
  const bj::string* ref = string_member(*o, "$ref");
  if (!ref) {
    const bj::value* all_of = o->if_contains("allOf");
    const bj::array* list = all_of ? all_of->if_array() : nullptr;
    // An allOf with several entries is a real combination and is not followed; Kubernetes uses the
    // one-element form to put a description or default beside a reference.
    if (list && list->size() == 1 && list->front().is_object()) ref = string_member(list->front().get_object(), "$ref");
  }
  if (!ref) return schema;
  const std::string_view r = *ref;
  const auto slash = r.rfind('/');
  if (slash == std::string_view::npos) return schema;
  // "#/components/schemas/io.k8s.api.core.v1.PodSpec" is looked up as
  // "io.k8s.api.core.v1.PodSpec". The target's own reference is not followed in this call, so
  // schemas that refer to each other cannot cause a loop.
  const bj::value* target = schemas.if_contains(r.substr(slash + 1));
  return target ? *target : schema;
}

const bj::object* properties_of(const bj::value& schema) {
  const bj::object* o = schema.if_object();
  const bj::value* p = o ? o->if_contains("properties") : nullptr;
  return p ? p->if_object() : nullptr;
}

// The first schema, in ascending key order, whose group-version-kind list
// names the gvk (a missing or non-string group is the core group).
const bj::value* kind_schema(const bj::object& schemas, const Gvk& gvk) {
  // The object iterates in insertion order, so pointers to its entries are sorted instead; the
  // choice then does not depend on how the server ordered the document.
  std::vector<const bj::key_value_pair*> order;
  order.reserve(schemas.size());
  for (const auto& kv : schemas) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const auto* kv : order) {
    const bj::object* o = kv->value().if_object();
    const bj::value* list = o ? o->if_contains("x-kubernetes-group-version-kind") : nullptr;
    if (!list || !list->is_array()) continue;
    for (const auto& e : list->get_array()) {
      const bj::object* g = e.if_object();
      if (!g) continue;
      const bj::string* group = string_member(*g, "group");
      const bj::string* version = string_member(*g, "version");
      const bj::string* kind = string_member(*g, "kind");
      // An absent group equals the empty group of core kinds such as Pod, but version and kind
      // must be present.
      if ((group ? std::string_view(*group) : std::string_view()) == gvk.group && version && *version == gvk.version &&
          kind && *kind == gvk.kind)
        return &kv->value();
    }
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

}  // namespace

bj::value to_json(const std::vector<Field>& fields) {
  bj::array out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    bj::object o;
    o.reserve(4);
    o.emplace("name", f.name);
    o.emplace("kind", f.kind);
    o.emplace("required", f.required);
    o.emplace("doc", f.doc ? bj::value(*f.doc) : bj::value(nullptr));
    out.push_back(std::move(o));
  }
  return out;
}

// The core group has its own prefix: v1 gives "/openapi/v3/api/v1", apps/v1 gives
// "/openapi/v3/apis/apps/v1". The path is also the cache key, so kinds of one group and version
// share a document.
std::string openapi_document_path(const Gvk& gvk) {
  if (gvk.group.empty()) return "/openapi/v3/api/" + gvk.version;
  return "/openapi/v3/apis/" + gvk.group + "/" + gvk.version;
}

std::string first_sentence(std::string_view description) {
  std::string_view s = trim(description);
  // Only a full stop followed by a space ends the sentence, so "v1.2" is not cut. The +1 keeps the
  // stop: "Number of pods. Defaults to 1." gives "Number of pods."
  if (const auto stop = s.find(". "); stop != std::string_view::npos) s = trim(s.substr(0, stop + 1));
  return std::string(s);
}

// For a Deployment, the path spec, template, spec, containers ends at the fields of one container.
// An empty path lists the kind's top-level fields.
std::vector<Field> schema_fields_in(const bj::value& document, const Gvk& gvk, const std::vector<std::string>& path) {
  const bj::object* schemas = schemas_of(document);
  if (!schemas) return {};
  const bj::value* current = kind_schema(*schemas, gvk);
  if (!current) return {};
  for (const auto& key : path) {
    const bj::object* props = properties_of(resolve(*current, *schemas));
    const bj::value* next = props ? props->if_contains(key) : nullptr;
    if (!next) return {};
    // Resolved before looking for items, because a reference may lead to the array, and its items
    // may be a reference again.
    const bj::value* resolved = &resolve(*next, *schemas);
    // Arrays are entered through their items.
    if (const bj::object* o = resolved->if_object())
      if (const bj::value* items = o->if_contains("items")) resolved = &resolve(*items, *schemas);
    current = resolved;
  }
  const bj::value& schema = resolve(*current, *schemas);
  const bj::object* props = properties_of(schema);
  if (!props) return {};
  std::vector<std::string_view> required;
  // get_object is valid here: props was found, so schema is an object. The names collected are
  // views into the document.
  if (const bj::value* r = schema.get_object().if_contains("required"); r && r->is_array())
    for (const auto& e : r->get_array())
      if (e.is_string()) required.emplace_back(e.get_string());

  std::vector<Field> out;
  out.reserve(props->size());
  for (const auto& kv : *props) {
    // Type and description are both read from the resolved schema, so a referenced property shows
    // those of its target. Without a type it counts as "object".
    const bj::object* p = resolve(kv.value(), *schemas).if_object();
    Field f;
    f.name = kv.key();
    const bj::string* type = p ? string_member(*p, "type") : nullptr;
    f.kind = type ? std::string(*type) : "object";
    f.required = std::find(required.begin(), required.end(), kv.key()) != required.end();
    if (const bj::string* d = p ? string_member(*p, "description") : nullptr) f.doc = first_sentence(*d);
    out.push_back(std::move(f));
  }
  // Required fields come first, then names in byte order: a required "containers" stands before an
  // optional "affinity".
  std::sort(out.begin(), out.end(), [](const Field& a, const Field& b) {
    if (a.required != b.required) return a.required;
    return a.name < b.name;
  });
  return out;
}

OpenApiCache::Document OpenApiCache::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = documents_.find(path);
  // The shared pointer is copied under the lock, so a caller can go on reading its document after
  // an insert has replaced the entry. Null means not cached.
  return it == documents_.end() ? nullptr : it->second;
}

void OpenApiCache::insert(std::string path, Document document) {
  std::lock_guard lock(mutex_);
  documents_.insert_or_assign(std::move(path), std::move(document));
}

std::size_t OpenApiCache::size() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

// The cache is taken by reference and used after the suspension, so it must outlive the task.
platform::runtime::Task<std::vector<Field>> schema_fields(platform::kube::Client client, OpenApiCache& cache, Gvk gvk,
                                                         std::vector<std::string> path) {
  std::string doc_path = openapi_document_path(gvk);
  OpenApiCache::Document document = cache.find(doc_path);
  if (!document) {
    // Two calls that miss at once both fetch; the later insert replaces an
    // equal document.
    std::string request = doc_path;
    // No cache lock is held here, as find and insert each lock only for their own call.
    auto fetched = co_await client.get_path(std::move(request));
    if (!fetched) {
      LOG_WARN(kSchemaLogTarget, "openapi schema not readable", {"pfad", doc_path},
               {"error", platform::kube::error_text(fetched.error())});
      // Nothing is cached on failure, so the next call asks the server again.
      co_return std::vector<Field>{};
    }
    LOG_INFO(kSchemaLogTarget, "openapi schema fetched", {"pfad", doc_path});
    document = std::make_shared<const bj::value>(std::move(*fetched));
    cache.insert(doc_path, document);
  }
  auto fields = schema_fields_in(*document, gvk, path);
  LOG_DEBUG(kSchemaLogTarget, "schema fields", {"kind", gvk.kind}, {"path", joined(path)}, {"count", fields.size()});
  co_return fields;
}

}  // namespace k8s_core
