/*
 * Turns the JSON form of a view's target into typed values and checks its shape on the way. Two
 * helpers do the checking: one insists on an object, the other on a string field, and both fail
 * with an "args.invalid" error that says what was wrong. The three parsers stop at the first
 * failure and pass it on unchanged, so a caller gets either a complete value or one cause.
 */
#include "k8s_core/target.hpp"

#include <boost/json/object.hpp>

namespace k8s_core {

namespace bj = boost::json;

namespace {

platform::Error cause(std::string text) { return platform::Error::make("args.invalid", {}, std::move(text)); }

platform::Result<const bj::object*> object_of(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(cause("invalid type: expected " + std::string(what) + " as an object"));
  // Points into `v`, so the result must not outlive the caller's JSON value.
  return &v.get_object();
}

platform::Result<std::string> text_field(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return std::unexpected(cause("missing field `" + std::string(key) + "`"));
  if (!v->is_string()) return std::unexpected(cause("invalid type for `" + std::string(key) + "`: expected a string"));
  return std::string(v->get_string());
}

}  // namespace

platform::Result<Gvk> gvk_from_json(const bj::value& v) {
  auto o = object_of(v, "gvk");
  if (!o) return std::unexpected(o.error());
  Gvk g;
  // The order decides which field is reported first: an empty object fails on `group`. An empty
  // text passes, as it must for the core API group.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"group", &g.group}, {"version", &g.version},
                          {"kind", &g.kind}}) {
    auto t = text_field(**o, key);
    if (!t) return std::unexpected(t.error());
    *out = std::move(*t);
  }
  return g;
}

platform::Result<Scope> scope_from_json(const bj::value& v) {
  auto o = object_of(v, "scope");
  if (!o) return std::unexpected(o.error());
  auto kind = text_field(**o, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Returns without looking at `namespace`, so a leftover one does no harm.
  if (*kind == "allNamespaces") return Scope::all();
  if (*kind == "namespace") {
    auto ns = text_field(**o, "namespace");
    if (!ns) return std::unexpected(ns.error());
    return Scope::in(std::move(*ns));
  }
  return std::unexpected(cause("unknown variant `" + *kind + "`, expected `allNamespaces` or `namespace`"));
}

platform::Result<Target> target_from_json(const bj::value& v) {
  auto o = object_of(v, "target");
  if (!o) return std::unexpected(o.error());
  Target t;
  auto ctx = text_field(**o, "context");
  if (!ctx) return std::unexpected(ctx.error());
  t.context = std::move(*ctx);
  const bj::value* g = (*o)->if_contains("gvk");
  // Only an absent key counts as missing; a null `gvk` gets the type error from gvk_from_json
  // instead.
  if (!g) return std::unexpected(cause("missing field `gvk`"));
  auto gvk = gvk_from_json(*g);
  if (!gvk) return std::unexpected(gvk.error());
  t.gvk = std::move(*gvk);
  const bj::value* s = (*o)->if_contains("scope");
  if (!s) return std::unexpected(cause("missing field `scope`"));
  auto scope = scope_from_json(*s);
  if (!scope) return std::unexpected(scope.error());
  t.scope = std::move(*scope);
  return t;
}

}  // namespace k8s_core
