/*
 * Reads a Deployment's annotations and the ReplicaSets of its namespace, and derives from them
 * either its history or the Command that goes back to one revision. fetch_revision_sources does
 * the network reads and fills a RevisionSources; build_revisions and rollback_command work on that
 * value alone and send nothing. Both pick ReplicaSets through owned_by and revision_of, so a
 * revision that the history lists is also found by a rollback on the same data.
 * deployment_revisions and preview_rollback chain a fetch with one of the two, and hand the first
 * error to their caller unchanged.
 */
#include "k8s_core/revisions.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <limits>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "k8s_core/timestamp.hpp"
#include "orvu_transport/catalog.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace kube = platform::kube;
using json_lookup::field;
using json_lookup::object_at;
using json_lookup::string_at;

namespace {

// Serves twice: for the discovery in fetch_revision_sources and as the target of the rollback
// Command, so the object read and the object changed are of one kind.
const Gvk kDeploymentGvk{"apps", "v1", "Deployment"};
const Gvk kReplicaSetGvk{"apps", "v1", "ReplicaSet"};

// The key is translated here, so the CoreError carries finished text and not the key with its
// parameters.
std::unexpected<CoreError> failed(std::string_view key, orvu_transport::Params params) {
  return std::unexpected(CoreError{CoreError::Command{orvu_transport::translate(key, std::move(params))}});
}

// The revision of an object's own annotation; none when missing or garbled.
std::optional<std::uint64_t> revision_of(const bj::object* object) {
  // No step of this chain checks for null, so it counts on the lookups accepting a null object
  // when a level is missing.
  const bj::string* text = string_at(object_at(object_at(object, "metadata"), "annotations"), kRevisionAnnotation);
  return text ? parse_revision(*text) : std::nullopt;
}

// An ownerReference of kind Deployment with the name; uid, apiVersion and
// the controller flag are not looked at.
bool owned_by(const bj::object* replica_set, const std::string& name) {
  // A missing list, or one that is not an array, means not owned, so a ReplicaSet created by hand
  // stays out of the history.
  const bj::value* refs = field(object_at(replica_set, "metadata"), "ownerReferences");
  if (!refs || !refs->is_array()) return false;
  return std::any_of(refs->get_array().begin(), refs->get_array().end(), [&](const bj::value& ref) {
    const bj::string* kind = string_at(ref.if_object(), "kind");
    const bj::string* owner = string_at(ref.if_object(), "name");
    return kind && owner && *kind == "Deployment" && *owner == name;
  });
}

// Reads a count leniently: a missing key, a text or a fraction gives 0. The API leaves
// readyReplicas out when no pod is ready, so absence is an ordinary case and not an error.
std::int64_t status_number(const bj::object* status, std::string_view key) {
  const bj::value* v = field(status, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // The comparison is made in unsigned arithmetic before the cast, so a large number cannot turn
  // negative: 9223372036854775808, one above the signed maximum, gives 0.
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(v->get_uint64());
  return 0;
}

// Copies the text, so that a Revision does not depend on the JSON it was read from.
std::optional<std::string> text_of(const bj::string* s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// The discovery of a fixed kind; its failure names the bare kind.
platform::runtime::Task<std::expected<ApiResource, CoreError>> discover_fixed(const kube::Client& client, Gvk gvk) {
  // Taken before gvk is moved into discover_kind below; the error at the end still needs it.
  std::string kind = gvk.kind;
  kube::Client copy = client;
  auto found = co_await discover_kind(std::move(copy), std::move(gvk));
  if (found) co_return std::move(*found);
  std::string message;
  // The bare message is taken out of the two discovery errors, because it is wrapped in a new
  // Discovery error below; another kind of error contributes its whole text.
  if (const auto* e = found.error().get<CoreError::Discovery>()) message = e->message;
  else if (const auto* u = found.error().get<CoreError::DiscoveryUnreachable>()) message = u->message;
  else message = to_text(found.error());
  co_return std::unexpected(CoreError{CoreError::Discovery{std::move(kind), std::move(message)}});
}

}  // namespace

// A Boost.JSON object keeps insertion order, so the order of the emplace calls is the order of the
// keys on the wire. An absent time or change cause is written as null and its key stays.
bj::value to_json(const Revision& r) {
  bj::object o;
  o.reserve(8);
  o.emplace("revision", r.revision);
  o.emplace("name", r.name);
  o.emplace("replicas", r.replicas);
  o.emplace("ready", r.ready);
  o.emplace("createdAt", r.created_at ? bj::value(*r.created_at) : bj::value(nullptr));
  bj::array images;
  for (const auto& i : r.images) images.emplace_back(i);
  o.emplace("images", std::move(images));
  o.emplace("changeCause", r.change_cause ? bj::value(*r.change_cause) : bj::value(nullptr));
  o.emplace("current", r.current);
  return o;
}

// "+7" and "007" both give 7, while "+", "-1" and "++1" give none. The sign is removed once, and
// the empty check comes after it so that a lone "+" is refused.
std::optional<std::uint64_t> parse_revision(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The maximum is
    // 18446744073709551615: with value 1844674407370955161 a next digit 5 still fits, while for a
    // 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<Revision> build_revisions(const RevisionSources& sources, const std::string& name) {
  // Stays empty when the Deployment has no readable revision; then no entry is marked current.
  std::optional<std::uint64_t> current;
  if (sources.annotations)
    if (const bj::string* text = string_at(&*sources.annotations, kRevisionAnnotation)) current = parse_revision(*text);

  std::vector<Revision> out;
  // An entry that is no object, has another owner or has no readable revision is skipped, so one
  // odd ReplicaSet does not fail the whole history.
  for (const bj::value& v : sources.replica_sets) {
    const bj::object* rs = v.if_object();
    if (!owned_by(rs, name)) continue;
    auto revision = revision_of(rs);
    if (!revision) continue;
    const bj::object* meta = object_at(rs, "metadata");
    const bj::object* status = object_at(rs, "status");
    Revision r;
    r.revision = *revision;
    if (const bj::string* n = string_at(meta, "name")) r.name = std::string(*n);
    r.replicas = status_number(status, "replicas");
    r.ready = status_number(status, "readyReplicas");
    if (const bj::string* created = string_at(meta, "creationTimestamp")) r.created_at = timestamp_text(*created);
    // Images come from the template's containers alone, in their order and with repeats kept; init
    // containers are not listed.
    const bj::object* pod_spec = object_at(object_at(object_at(rs, "spec"), "template"), "spec");
    if (const bj::value* containers = field(pod_spec, "containers"); containers && containers->is_array())
      for (const bj::value& c : containers->get_array())
        if (const bj::string* image = string_at(c.if_object(), "image")) r.images.emplace_back(*image);
    r.change_cause = text_of(string_at(object_at(meta, "annotations"), kChangeCauseAnnotation));
    r.current = current && *current == r.revision;
    out.push_back(std::move(r));
  }
  // Compares numbers and not annotation texts, so revision 10 comes before 9. The sort must be
  // stable to keep list order among equal revisions, where rollback_command takes the first.
  std::stable_sort(out.begin(), out.end(), [](const Revision& a, const Revision& b) { return a.revision > b.revision; });
  return out;
}

std::expected<Command, CoreError> rollback_command(const RevisionSources& sources, const std::string& ns,
                                                   const std::string& name, std::uint64_t revision) {
  // revision_of gives an optional, and an empty one never equals a number, so unreadable revisions
  // cannot match, not even for revision 0.
  const auto chosen = std::find_if(sources.replica_sets.begin(), sources.replica_sets.end(), [&](const bj::value& v) {
    return owned_by(v.if_object(), name) && revision_of(v.if_object()) == revision;
  });
  if (chosen == sources.replica_sets.end()) return failed("rev.missing", {{"revision", std::to_string(revision)}});
  const bj::object* rs = chosen->if_object();
  const bj::value* found = field(object_at(rs, "spec"), "template");
  if (!found) {
    const bj::string* rs_name = string_at(object_at(rs, "metadata"), "name");
    return failed("rev.noTemplate", {{"name", rs_name ? std::string(*rs_name) : std::string()}});
  }
  // The hash label names the old ReplicaSet; the controller gives the
  // restored template its own.
  bj::value template_ = *found;
  // Works on the copy, as the sources are const. A template without metadata or labels passes
  // through unchanged, and erasing an absent label does nothing.
  if (bj::object* t = template_.if_object())
    if (bj::value* meta = t->if_contains("metadata"); meta && meta->is_object())
      if (bj::value* labels = meta->get_object().if_contains("labels"); labels && labels->is_object())
        labels->get_object().erase("pod-template-hash");

  // Keys in ascending byte order, as every JSON tree of the back end keeps them.
  bj::object annotations = sources.annotations.value_or(bj::object());
  // Assignment replaces an earlier change cause instead of adding a second one; the Deployment's
  // other annotations are kept. For revision 3 the text is "rollback to revision 3 via orvu k8s".
  annotations[kChangeCauseAnnotation] = "rollback to revision " + std::to_string(revision) + " via orvu k8s";
  std::vector<std::pair<std::string, bj::value>> sorted;
  // A Boost.JSON object cannot be sorted in place, so its entries go through a vector and are
  // inserted again in order. Keys are unique, so comparing them alone settles the order.
  for (auto& kv : annotations) sorted.emplace_back(std::string(kv.key()), kv.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::object ordered;
  for (auto& [k, v] : sorted) ordered.emplace(k, std::move(v));

  // The ReplicaSet only supplies the template; the Command targets the Deployment itself.
  RolloutUndoCommand c;
  c.target = CommandTarget{kDeploymentGvk, ns, name};
  c.revision = revision;
  c.template_ = std::move(template_);
  c.annotations = std::move(ordered);
  return Command{std::move(c)};
}

platform::runtime::Task<std::expected<RevisionSources, CoreError>> fetch_revision_sources(
    std::shared_ptr<ClusterSession> session, std::string ns, std::string name) {
  // Every argument of a co_await is a named value: GCC 12 mishandles
  // temporaries that live across the suspension.
  const kube::Client& client = session->previews().client();
  Gvk deployment_gvk = kDeploymentGvk;
  auto deployments = co_await discover_fixed(client, std::move(deployment_gvk));
  if (!deployments) co_return std::unexpected(std::move(deployments).error());
  Gvk replica_set_gvk = kReplicaSetGvk;
  auto replica_sets = co_await discover_fixed(client, std::move(replica_set_gvk));
  if (!replica_sets) co_return std::unexpected(std::move(replica_sets).error());

  ApiHandle deployment_api = dynamic_api_for(client, deployments->kind, ns);
  // A copy, because name is still needed for the error text if the GET fails.
  std::string deployment_name = name;
  auto deployment = co_await deployment_api.client.get(deployment_api.resource, std::move(deployment_name));
  if (!deployment)
    co_return failed("rev.deploymentMissing", {{"name", name}, {"error", kube::error_text(deployment.error())}});

  // No selector and no page limit: every ReplicaSet of the namespace.
  ApiHandle rs_api = dynamic_api_for(client, replica_sets->kind, ns);
  kube::ListOptions everything;
  auto list = co_await rs_api.client.list(rs_api.resource, std::move(everything));
  if (!list) co_return failed("rev.listFailed", {{"error", kube::error_text(list.error())}});

  RevisionSources sources;
  // Copied out, since the reply ends with this coroutine. Without annotations the optional stays
  // empty.
  if (const bj::object* a = object_at(object_at(deployment->if_object(), "metadata"), "annotations"))
    sources.annotations = *a;
  // A reply without an items array leaves the list empty, which later reads as an empty history,
  // or as "rev.missing" for a rollback.
  if (const bj::value* items = field(list->if_object(), "items"); items && items->is_array())
    sources.replica_sets.assign(items->get_array().begin(), items->get_array().end());
  co_return sources;
}

platform::runtime::Task<std::expected<std::vector<Revision>, CoreError>> deployment_revisions(
    std::shared_ptr<ClusterSession> session, std::string ns, std::string name) {
  // The fetch consumes its own copy; name is used again to pick the owned ReplicaSets.
  std::string deployment = name;
  auto sources = co_await fetch_revision_sources(std::move(session), std::move(ns), std::move(deployment));
  if (!sources) co_return std::unexpected(std::move(sources).error());
  co_return build_revisions(*sources, name);
}

platform::runtime::Task<std::expected<Preview, CoreError>> preview_rollback(std::shared_ptr<ClusterSession> session,
                                                                          std::string ns, std::string name,
                                                                          std::uint64_t revision) {
  // Copies for the fetch: the session is needed again for prepare_preview, and ns and name for the
  // Command.
  std::shared_ptr<ClusterSession> reader = session;
  std::string source_ns = ns, source_name = name;
  auto sources = co_await fetch_revision_sources(std::move(reader), std::move(source_ns), std::move(source_name));
  if (!sources) co_return std::unexpected(std::move(sources).error());
  // Built from data fetched just now, so a revision the cluster has meanwhile pruned ends here
  // with "rev.missing" and no preview is prepared.
  auto command = rollback_command(*sources, ns, name, revision);
  if (!command) co_return std::unexpected(std::move(command).error());
  Command rollback = std::move(*command);
  auto preview = co_await prepare_preview(std::move(session), std::move(rollback));
  co_return preview;
}

}  // namespace k8s_core
