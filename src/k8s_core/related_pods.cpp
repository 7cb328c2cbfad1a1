/*
 * Finds the pods that belong to an object and condenses each into a small health record.
 * related_pod_selector turns the object's selector into the text that list_related_pods sends with
 * its LIST call; each returned item then passes through summarize_related_pod, and
 * rank_related_pods orders and cuts the result. The JSON is read through helpers that answer null
 * or nothing for a missing or wrongly typed field, so an incomplete pod still gives a record. The
 * to_json functions render the finished records.
 */
#include "k8s_core/related_pods.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/timestamp.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

// Accepts a null object and passes the null on, so lookups can be chained without a check at each
// level.
const bj::value* field(const bj::object* o, std::string_view key) { return o ? o->if_contains(key) : nullptr; }

const bj::object* object_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  return v ? v->if_object() : nullptr;
}

std::optional<std::string> text_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

// Lower sorts first in rank_related_pods.
int severity(std::string_view status) {
  if (status == "error") return 0;
  if (status == "warning") return 1;
  if (status == "unknown") return 2;
  return 3;
}

}  // namespace

std::optional<std::string> related_pod_selector(const bj::value& object) {
  const bj::object* spec = object_at(object.if_object(), "spec");
  const bj::value* selector = field(spec, "selector");
  if (!selector) return std::nullopt;
  const bj::object* sel = selector->if_object();
  // An empty expression list adds no condition, so only a non-empty one makes the selector
  // impossible to express here.
  if (const bj::value* exprs = field(sel, "matchExpressions"); exprs && exprs->is_array() && !exprs->get_array().empty())
    return std::nullopt;
  const bj::value* labels = field(sel, "matchLabels");
  // Without matchLabels the selector itself is taken as the label map, as in a Service:
  // {"app":"web"} gives "app=web".
  if (!labels) labels = selector;
  const bj::object* map = labels->if_object();
  if (!map || map->empty()) return std::nullopt;
  std::vector<std::string> terms;
  terms.reserve(map->size());
  for (const auto& kv : *map) {
    if (!kv.value().is_string()) return std::nullopt;
    std::string term(kv.key());
    term += '=';
    term += kv.value().get_string();
    terms.push_back(std::move(term));
  }
  // Sorting makes the text independent of the order in which the object lists its labels.
  std::sort(terms.begin(), terms.end());
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

RelatedPod summarize_related_pod(const bj::value& pod) {
  const bj::object* o = pod.if_object();
  const bj::object* meta = object_at(o, "metadata");
  const bj::object* spec = object_at(o, "spec");
  const bj::object* status = object_at(o, "status");

  RelatedPod r;
  r.name = text_at(meta, "name").value_or(std::string());
  r.namespace_ = text_at(meta, "namespace").value_or(std::string());
  r.node = text_at(spec, "nodeName");
  if (auto created = text_at(meta, "creationTimestamp")) r.created_at = timestamp_text(*created);

  std::size_t total = 0, ready = 0;
  std::optional<std::string> waiting;
  const bj::value* statuses = field(status, "containerStatuses");
  if (statuses && statuses->is_array()) {
    for (const auto& cs : statuses->get_array()) {
      ++total;
      const bj::object* c = cs.if_object();
      if (const bj::value* rd = field(c, "ready"); rd && rd->is_bool() && rd->get_bool()) ++ready;
      if (const bj::value* n = field(c, "restartCount")) {
        if (n->is_int64())
          r.restarts += n->get_int64();
        else if (n->is_uint64())
          r.restarts += static_cast<std::int64_t>(n->get_uint64());
      }
      // The first container with a waiting reason wins; later ones still count towards total,
      // ready and restarts.
      if (!waiting) waiting = text_at(object_at(object_at(c, "state"), "waiting"), "reason");
    }
  }
  // A waiting container's reason goes before the pod's own, which is used only when no container
  // gave one.
  r.reason = waiting ? std::move(waiting) : text_at(status, "reason");
  r.ready = std::to_string(ready) + "/" + std::to_string(total);

  const std::string phase = text_at(status, "phase").value_or(std::string());
  // The order of the tests matters. A Running pod with all containers ready is ok whatever its
  // reason says, while one at "1/2" with CrashLoopBackOff falls through to error. Without total >
  // 0, a Running pod that reports no containers yet would pass as ok with "0/0"; it ends as a
  // warning instead.
  if (phase == "Running" && total > 0 && ready == total)
    r.status = "ok";
  else if (phase != "Running" && phase == "Succeeded")
    r.status = "ok";
  else if (phase != "Running" && phase == "Failed")
    r.status = "error";
  else if (contains(r.reason, "BackOff") || contains(r.reason, "Err"))
    r.status = "error";
  else if (phase == "Running" || phase == "Pending")
    r.status = "warning";
  else
    r.status = "unknown";
  return r;
}

void rank_related_pods(std::vector<RelatedPod>& pods) {
  std::stable_sort(pods.begin(), pods.end(), [](const RelatedPod& a, const RelatedPod& b) {
    const int sa = severity(a.status), sb = severity(b.status);
    if (sa != sb) return sa < sb;
    return a.name < b.name;
  });
  // The cut must follow the sort, or it could drop failing pods and keep healthy ones.
  if (pods.size() > kMaxRelatedPods) pods.resize(kMaxRelatedPods);
}

bj::value to_json(const RelatedPod& pod) {
  // An absent text is written as null, so the key is present in every object.
  auto opt = [](const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); };
  bj::object o;
  o.reserve(8);
  o.emplace("name", pod.name);
  o.emplace("namespace", pod.namespace_);
  o.emplace("status", pod.status);
  o.emplace("reason", opt(pod.reason));
  o.emplace("ready", pod.ready);
  o.emplace("restarts", pod.restarts);
  o.emplace("node", opt(pod.node));
  o.emplace("createdAt", opt(pod.created_at));
  return o;
}

bj::value to_json(const std::vector<RelatedPod>& pods) {
  bj::array a;
  a.reserve(pods.size());
  for (const auto& p : pods) a.push_back(to_json(p));
  return a;
}

// The parameters are taken by value because the coroutine may suspend at co_await, and references
// to a caller's temporaries could be dangling when it resumes.
platform::runtime::Task<platform::Result<std::vector<RelatedPod>>> list_related_pods(platform::kube::Client client,
                                                                                  std::string namespace_,
                                                                                  std::string selector) {
  platform::kube::ResourceRef ref{"", "v1", "pods", std::move(namespace_)};
  platform::kube::ListOptions opts;
  opts.label_selector = std::move(selector);
  auto list = co_await client.list(std::move(ref), std::move(opts));
  if (!list) co_return std::unexpected(std::move(list).error());
  std::vector<RelatedPod> pods;
  // A reply without an items array gives an empty list, not an error.
  const bj::object* o = list->if_object();
  const bj::value* items = field(o, "items");
  if (items && items->is_array()) {
    pods.reserve(items->get_array().size());
    for (const auto& item : items->get_array()) pods.push_back(summarize_related_pod(item));
  }
  rank_related_pods(pods);
  co_return pods;
}

}  // namespace k8s_core
