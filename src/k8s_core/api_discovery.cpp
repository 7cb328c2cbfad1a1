/*
 * Builds the list of listable kinds from a cluster's discovery documents. discover_api_resources
 * takes the session's cache lock and, when it needs a new list, awaits run_api_discovery, which
 * fetches "/apis", each group version it names, then "/api" and the core versions. Each request
 * goes through fetch, which pairs one GET with one reader; the readers report plain text and fetch
 * turns it into a CoreError. The gathered ServedGroup values go to select_api_resources, which
 * picks a version per group, filters and sorts. The session's DiscoveryCache is the only shared
 * state and is read and written here only under its mutex.
 */
#include "k8s_core/api_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/session.hpp"
#include "platform/json.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace rt = platform::runtime;
namespace kube = platform::kube;
using platform::json::Fields;

namespace {

// Failure is plain text, so the readers need no client or path; fetch adds the path and wraps the
// text as a CoreError.
template <class T>
using Read = std::expected<T, std::string>;

std::string error_text(const platform::Error& e) { return e.detail.empty() ? e.describe() : e.detail; }

// "<where>: <cause>" from a Fields failure.
template <class T>
std::unexpected<std::string> unreadable(std::string_view where, const platform::Result<T>& r) {
  // Callers pass `r` only after seeing that it failed, since error() is read here without a check.
  return std::unexpected(std::string(where) + ": " + error_text(r.error()));
}

// For causes that are already text, such as a wrong element type found by hand.
std::unexpected<std::string> unreadable(std::string_view where, std::string_view cause) {
  return std::unexpected(std::string(where) + ": " + std::string(cause));
}

// The value as an object, or "<where>: expected an object, found ...".
Read<Fields> object_of(const bj::value& v, std::string_view where) {
  if (!v.is_object())
    return unreadable(where, "expected an object, found " + std::string(platform::json::kind_name(v)));
  return Fields(v.get_object());
}

// Positions count from zero and can be chained: at("versions", 0) below "groups[1]" gives
// "groups[1].versions[0]".
std::string at(std::string_view list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// The texts of an optional array of texts.
Read<std::vector<std::string>> texts(const Fields& f, std::string_view key, std::string_view where) {
  // The result has two layers: a failure means the key has the wrong type, while a success holding
  // nothing means the key is absent, which yields an empty list.
  auto a = f.opt_arr(key);
  if (!a) return unreadable(where, a);
  std::vector<std::string> out;
  if (!*a) return out;
  out.reserve((*a)->size());
  for (std::size_t i = 0; i < (*a)->size(); ++i) {
    const bj::value& v = (**a)[i];
    // One element of another type fails the whole array instead of being skipped. A number third
    // in the verbs of the first resource is reported as "resources[0]: invalid type for
    // `verbs[2]`: ...".
    if (!v.is_string())
      return unreadable(where, "invalid type for `" + at(key, i) + "`: expected a string, found " +
                                   std::string(platform::json::kind_name(v)));
    out.emplace_back(v.get_string());
  }
  return out;
}

// The rank of a version name: its class (GA, beta, alpha, other) and numbers.
struct VersionRank {
  // The numeric order of the enumerators is the sort order, because version_precedes compares them
  // with `<`.
  enum Class : int { Ga = 0, Beta = 1, Alpha = 2, Other = 3 };
  // Starting as Other lets rank return an untouched VersionRank for every name it cannot parse.
  Class cls = Other;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};

// Digits at the front of `s` (at least one), consumed; nothing on overflow.
std::optional<std::uint64_t> leading_number(std::string_view& s) {
  // For "12beta3" the scan stops at n = 2, the value is 12 and `s` is left as "beta3".
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, value);
  // A digit run too large for 64 bits makes from_chars report an error. `s` is shortened only
  // after this test, so a failed call leaves it unchanged.
  if (ec != std::errc() || end != s.data() + n) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// Accepts a name only if it is consumed to its end. "v2beta3" loses "v", yields major 2, loses
// "beta", yields minor 3 and ends empty, giving {Beta, 2, 3}.
VersionRank rank(std::string_view v) {
  VersionRank other;
  if (v.empty() || v.front() != 'v') return other;
  v.remove_prefix(1);
  auto major = leading_number(v);
  if (!major) return other;
  // Nothing after the first number means a GA version such as "v1"; its minor is fixed at 0, so
  // two GA versions differ only by major.
  if (v.empty()) return {VersionRank::Ga, *major, 0};
  VersionRank::Class cls;
  if (v.starts_with("beta")) {
    cls = VersionRank::Beta;
    v.remove_prefix(4);
  } else if (v.starts_with("alpha")) {
    cls = VersionRank::Alpha;
    v.remove_prefix(5);
  } else {
    return other;
  }
  auto minor = leading_number(v);
  // "v1beta" has no second number and "v1beta1x" leaves "x" behind; both rank as Other rather than
  // as a beta.
  if (!minor || !v.empty()) return other;
  return {cls, *major, *minor};
}

// Discovery errors normally name a kind; kAllKinds stands in its place because the failure
// concerns the whole run.
CoreError discovery_failure(std::string message) {
  return CoreError{CoreError::Discovery{std::string(kAllKinds), std::move(message)}};
}

// One GET of a discovery document, read with `reader`.
template <class T>
rt::Task<std::expected<T, CoreError>> fetch(kube::Client client, std::string path,
                                            Read<T> (*reader)(const bj::value&)) {
  // `client` and `path` are parameters by value, so the coroutine frame keeps them alive across
  // this suspension; `path` is needed again for the message below.
  auto doc = co_await client.get_path(path);
  if (!doc) co_return std::unexpected(discovery_failure(error_text(doc.error())));
  auto read = reader(*doc);
  // Reader texts know only the position inside the document, so the path goes in front, as in
  // "/apis/apps/v1: resources[0]: ...".
  if (!read) co_return std::unexpected(discovery_failure(path + ": " + read.error()));
  co_return std::move(*read);
}

}  // namespace

// ---- reading -------------------------------------------------------------------

Read<std::vector<ListedResource>> read_resource_list(const bj::value& doc) {
  auto top = object_of(doc, "APIResourceList");
  if (!top) return std::unexpected(std::move(top).error());
  auto list = top->opt_arr("resources");
  if (!list) return unreadable("APIResourceList", list);
  std::vector<ListedResource> out;
  // An absent "resources" key is an empty list, not an error.
  if (!*list) return out;
  out.reserve((*list)->size());
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    // Built before any field is read, since every failure of this entry starts with it.
    const std::string where = at("resources", i);
    auto f = object_of((**list)[i], where);
    if (!f) return std::unexpected(std::move(f).error());
    ListedResource r;
    auto name = f->str("name");
    if (!name) return unreadable(where, name);
    r.name = std::move(*name);
    auto kind = f->str("kind");
    if (!kind) return unreadable(where, kind);
    r.kind = std::move(*kind);
    auto namespaced = f->bool_or("namespaced", false);
    if (!namespaced) return unreadable(where, namespaced);
    r.namespaced = *namespaced;
    auto verbs = texts(*f, "verbs", where);
    // texts has already put `where` in front, so its message is passed on as it is.
    if (!verbs) return std::unexpected(std::move(verbs).error());
    r.verbs = std::move(*verbs);
    out.push_back(std::move(r));
  }
  return out;
}

Read<std::vector<ListedGroup>> read_group_list(const bj::value& doc) {
  auto top = object_of(doc, "APIGroupList");
  if (!top) return std::unexpected(std::move(top).error());
  auto list = top->opt_arr("groups");
  if (!list) return unreadable("APIGroupList", list);
  std::vector<ListedGroup> out;
  if (!*list) return out;
  out.reserve((*list)->size());
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const std::string where = at("groups", i);
    auto f = object_of((**list)[i], where);
    if (!f) return std::unexpected(std::move(f).error());
    ListedGroup g;
    auto name = f->str("name");
    if (!name) return unreadable(where, name);
    g.name = std::move(*name);
    auto versions = f->opt_arr("versions");
    if (!versions) return unreadable(where, versions);
    if (*versions) {
      for (std::size_t j = 0; j < (*versions)->size(); ++j) {
        // Names both levels, for example "groups[1].versions[0]", so that a bad nested entry can
        // be found in the document.
        const std::string vwhere = where + "." + at("versions", j);
        auto vf = object_of((**versions)[j], vwhere);
        if (!vf) return std::unexpected(std::move(vf).error());
        auto gv = vf->str("groupVersion");
        if (!gv) return unreadable(vwhere, gv);
        auto v = vf->str("version");
        if (!v) return unreadable(vwhere, v);
        g.versions.push_back({std::move(*gv), std::move(*v)});
      }
    }
    // Optional at both levels: without the object, or without its "version", preferred_version
    // stays empty and chosen_version falls back to the ranking.
    auto preferred = f->opt_obj("preferredVersion");
    if (!preferred) return unreadable(where, preferred);
    if (*preferred) {
      auto v = Fields(**preferred).opt_str("version");
      if (!v) return unreadable(where + ".preferredVersion", v);
      // An empty name names no version.
      if (*v && !(*v)->empty()) g.preferred_version = std::move(**v);
    }
    out.push_back(std::move(g));
  }
  return out;
}

Read<std::vector<std::string>> read_api_versions(const bj::value& doc) {
  auto top = object_of(doc, "APIVersions");
  if (!top) return std::unexpected(std::move(top).error());
  return texts(*top, "versions", "APIVersions");
}

// ---- choosing --------------------------------------------------------------------

bool version_precedes(std::string_view a, std::string_view b) {
  // Ranking by numbers puts "v10" before "v9", which byte order would reverse, and "v1" before
  // "v2beta1", because the class is compared before the numbers.
  const VersionRank ra = rank(a);
  const VersionRank rb = rank(b);
  if (ra.cls != rb.cls) return ra.cls < rb.cls;
  // Names of class Other carry no parsed numbers, so they go straight to the byte comparison.
  if (ra.cls != VersionRank::Other) {
    if (ra.major != rb.major) return ra.major > rb.major;
    if (ra.minor != rb.minor) return ra.minor > rb.minor;
  }
  // Other names, and equal numbers written differently ("v1", "v01").
  return a < b;
}

std::optional<std::string> chosen_version(const ServedGroup& group) {
  // Returned without checking that group.versions contains it; select_api_resources handles a
  // preferred version that is not listed.
  if (group.preferred_version) return group.preferred_version;
  // Linear search for the front-ranked version. With v1beta1, v1, v2alpha1 in turn, v1 replaces
  // v1beta1 by its better class and v2alpha1 does not replace v1.
  const ServedGroup::Version* best = nullptr;
  for (const auto& v : group.versions)
    if (!best || version_precedes(v.version, best->version)) best = &v;
  if (!best) return std::nullopt;
  return best->version;
}

std::vector<ApiResourceInfo> select_api_resources(const std::vector<ServedGroup>& groups) {
  std::vector<ApiResourceInfo> out;
  for (const auto& g : groups) {
    const auto version = chosen_version(g);
    // Reached for a group with neither a preferred version nor any listed one; it adds nothing to
    // the result.
    if (!version) continue;
    auto served = std::find_if(g.versions.begin(), g.versions.end(),
                               [&](const ServedGroup::Version& v) { return v.version == *version; });
    // A preferred version the group does not list: nothing to show for it.
    if (served == g.versions.end()) continue;
    for (const auto& r : served->resources) {
      if (r.subresource()) continue;
      // Kinds without the "list" verb are dropped, and so is a resource whose verbs were absent,
      // because its list is empty.
      if (std::find(r.verbs.begin(), r.verbs.end(), "list") == r.verbs.end()) continue;
      out.push_back({g.name, *version, r.kind, r.name, r.namespaced});
    }
  }
  // std::string compares bytes as unsigned values, so "" (the core group)
  // comes first.
  std::stable_sort(out.begin(), out.end(), [](const ApiResourceInfo& a, const ApiResourceInfo& b) {
    // Group decides first, then kind. The sort is stable, so entries equal in both keep the order
    // in which the server listed them.
    return std::tie(a.group, a.kind) < std::tie(b.group, b.kind);
  });
  return out;
}

// ---- running -----------------------------------------------------------------------

rt::Task<std::expected<std::vector<ApiResourceInfo>, CoreError>> run_api_discovery(kube::Client client) {
  std::vector<ServedGroup> groups;

  auto listed = co_await fetch<std::vector<ListedGroup>>(client, "/apis", &read_group_list);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  for (auto& lg : *listed) {
    // Must come before the name is moved out below, or the message would lose it. One such group
    // ends the whole run.
    if (lg.versions.empty()) co_return std::unexpected(discovery_failure("API group " + lg.name + " lists no version"));
    ServedGroup g;
    g.name = std::move(lg.name);
    g.preferred_version = std::move(lg.preferred_version);
    for (auto& v : lg.versions) {
      // group_version already holds "group/version", so "apps/v1" gives the path "/apis/apps/v1".
      // Awaiting inside the loop keeps the requests one at a time.
      auto resources = co_await fetch<std::vector<ListedResource>>(client, "/apis/" + v.group_version,
                                                                   &read_resource_list);
      if (!resources) co_return std::unexpected(std::move(resources).error());
      g.versions.push_back({std::move(v.version), std::move(*resources)});
    }
    groups.push_back(std::move(g));
  }

  // The core group is not part of the "/apis" answer, so its versions are read from "/api", a list
  // of bare names without group or preference.
  auto core_versions = co_await fetch<std::vector<std::string>>(client, "/api", &read_api_versions);
  if (!core_versions) co_return std::unexpected(std::move(core_versions).error());
  if (core_versions->empty()) co_return std::unexpected(discovery_failure("the core API group lists no version"));
  // The name stays empty, which marks the core group and makes it sort first although it is
  // appended last.
  ServedGroup core;
  // The core group has no preferred version of its own in its document;
  // v1 is the only one Kubernetes has ever served for it.
  core.preferred_version = "v1";
  for (auto& v : *core_versions) {
    // The path is built from `v` before `v` is moved into the group below.
    auto resources = co_await fetch<std::vector<ListedResource>>(client, "/api/" + v, &read_resource_list);
    if (!resources) co_return std::unexpected(std::move(resources).error());
    core.versions.push_back({std::move(v), std::move(*resources)});
  }
  groups.push_back(std::move(core));

  co_return select_api_resources(groups);
}

rt::Task<std::expected<std::vector<ApiResourceInfo>, CoreError>> discover_api_resources(
    std::shared_ptr<const ClusterSession> session, bool refresh) {
  // The reference stays valid across the awaits because the coroutine owns `session` by value.
  DiscoveryCache& cache = session->discovery_cache();
  // Held until the end: a caller that arrives during a discovery waits for
  // it and is then served from the cache it filled.
  auto guard = co_await cache.mutex.lock();
  // Hands out a copy, so callers cannot alter the cached list. With `refresh` set, a caller that
  // waited for the lock still runs a discovery of its own.
  if (cache.value && !refresh) co_return *cache.value;
  auto found = co_await run_api_discovery(session->client());
  // Leaves before the assignment, so an earlier list stays cached after a failed refresh.
  if (!found) co_return std::unexpected(std::move(found).error());
  // Copied before the move below; the other way round would cache a moved-from list.
  cache.value = *found;
  co_return std::move(*found);
}

// ---- answering ------------------------------------------------------------------------

bj::value api_resource_to_json(const ApiResourceInfo& info) {
  bj::object o;
  o.reserve(5);
  // boost::json::object keeps insertion order, so the order of these calls is the order of the
  // keys in the answer.
  o.emplace("group", info.group);
  o.emplace("version", info.version);
  o.emplace("kind", info.kind);
  o.emplace("plural", info.plural);
  o.emplace("namespaced", info.namespaced);
  return o;
}

bj::value api_resources_to_json(const std::vector<ApiResourceInfo>& list) {
  bj::array a;
  a.reserve(list.size());
  // Keeps the list's order; an empty list becomes an empty array, not null.
  for (const auto& info : list) a.push_back(api_resource_to_json(info));
  return a;
}

}  // namespace k8s_core
