/*
 * Reduces one Kubernetes object, held as JSON, to a flat row: identity, text columns, a status and
 * a short reason. summarize_object builds the identity first, then hands the same row to the rule
 * that kRules lists for the kind, or to the generic rule. The rules read through small field
 * readers that treat a missing and a mistyped field alike, so a partial object yields placeholders
 * or absent columns instead of an error. container_sums and container_requests give the resource
 * totals of a pod without building a row. No state is kept between calls.
 */
#include "k8s_core/summary.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/quantity.hpp"
#include "k8s_core/timestamp.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

// Field readers: a field of the wrong JSON type counts as missing.
using json_lookup::field;
using json_lookup::object_at;

const bj::array* array_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  return v ? v->if_array() : nullptr;
}

// The view points into the JSON string itself, so it holds only while the object lives unchanged;
// whatever goes into a row is copied first.
std::optional<std::string_view> text_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  const bj::string& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// A JSON number that fits a signed 64-bit integer; fractions and larger
// numbers count as missing.
std::optional<std::int64_t> integer_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // The bound is tested before the cast: a value above 2^63 - 1 would otherwise turn into a
  // negative count.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Absent, null, false and the string "true" all read as false; only a JSON true counts.
bool true_at(const bj::object* o, std::string_view key) {
  const bj::value* v = field(o, key);
  return v && v->is_bool() && v->get_bool();
}

const bj::object* as_object(const bj::value& v) { return v.if_object(); }

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// A second call with the same id replaces the earlier text.
void set(ResourceRow& row, std::string_view id, std::string text) {
  row.columns.insert_or_assign(std::string(id), std::move(text));
}

void set_reason(ResourceRow& row, std::string_view reason) { row.reason = std::string(reason); }

// status.loadBalancer.ingress: each entry's ip, else its hostname.
std::vector<std::string_view> lb_addresses(const bj::object* status) {
  std::vector<std::string_view> out;
  const bj::array* ingress = array_at(object_at(status, "loadBalancer"), "ingress");
  if (!ingress) return out;
  // An entry with neither field adds nothing, so the result can be empty although the list has
  // entries; a LoadBalancer service then still counts as pending.
  for (const bj::value& e : *ingress) {
    const bj::object* entry = as_object(e);
    if (auto ip = text_at(entry, "ip"))
      out.push_back(*ip);
    else if (auto host = text_at(entry, "hostname"))
      out.push_back(*host);
  }
  return out;
}

// ---- Pod ----

constexpr std::array<std::string_view, 8> kPodErrorReasons = {
    "CrashLoopBackOff",       "ImagePullBackOff",        "ErrImagePull", "CreateContainerConfigError",
    "CreateContainerError", "InvalidImageName", "Evicted",      "OOMKilled"};

// Adds without signed overflow, which would be undefined behaviour. Only operands of the same sign
// can overflow, so the sign of b tells which end to stop at: max + 1 stays max, min + (-1) stays
// min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Totals over spec.containers; init containers are not read. A total stays empty until some
// container states that amount, which keeps "not stated" apart from a stated zero. If one of two
// containers states a cpu request, the total is that one's amount.
ContainerSums sums_of(const bj::object* spec, bool with_limits) {
  ContainerSums sums;
  const bj::array* containers = array_at(spec, "containers");
  if (!containers) return sums;
  // value_or(0.0) starts a total at its first stated amount. The parser is a parameter so that cpu
  // and memory share the same handling of missing texts.
  const auto add = [](std::optional<double>& total, std::optional<std::string_view> text, auto parse) {
    if (!text) return;
    total = total.value_or(0.0) + parse(*text);
  };
  for (const bj::value& c : *containers) {
    const bj::object* resources = object_at(as_object(c), "resources");
    if (!resources) continue;
    const bj::object* requests = object_at(resources, "requests");
    add(sums.cpu_request, text_at(requests, "cpu"), parse_cpu_millis);
    add(sums.mem_request, text_at(requests, "memory"), parse_memory_bytes);
    // Without limits the two limit totals stay empty, which reads the same as a pod that states
    // none.
    if (!with_limits) continue;
    const bj::object* limits = object_at(resources, "limits");
    add(sums.cpu_limit, text_at(limits, "cpu"), parse_cpu_millis);
    add(sums.mem_limit, text_at(limits, "memory"), parse_memory_bytes);
  }
  return sums;
}

// Gathers readiness, restarts and a reason from the container statuses, then settles the row
// status last, because that depends on the reason, the phase and the ready count together.
void summarize_pod(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  const bj::object* status = object_at(&o, "status");
  const bj::array* containers = array_at(spec, "containers");
  const bj::array* statuses = array_at(status, "containerStatuses");

  std::size_t ready = 0;
  std::size_t oom = 0;
  std::int64_t restarts = 0;
  std::optional<std::string_view> reason;
  if (statuses) {
    for (const bj::value& v : *statuses) {
      const bj::object* cs = as_object(v);
      if (true_at(cs, "ready")) ++ready;
      if (auto n = integer_at(cs, "restartCount")) restarts = saturating_add(restarts, *n);
      // lastState describes the previous run, so a container that was killed and is running again
      // still counts. This counts containers, not kills: five kills of one container add 1.
      if (text_at(object_at(object_at(cs, "lastState"), "terminated"), "reason") == std::string_view("OOMKilled"))
        ++oom;
      // The first reason in list order is kept and later containers do not replace it. A waiting
      // state takes precedence over a terminated one, even when it carries no reason.
      if (!reason) {
        const bj::object* state = object_at(cs, "state");
        const bj::object* current = object_at(state, "waiting");
        if (!current) current = object_at(state, "terminated");
        reason = text_at(current, "reason");
      }
    }
  }
  // The pod's own reason is the fallback, for example "Evicted", which is reported on the pod
  // rather than on a container.
  if (!reason) reason = text_at(status, "reason");

  const std::size_t n_statuses = statuses ? statuses->size() : 0;
  // Statuses can lag behind the spec, so the larger count is the total: three containers with two
  // statuses, both ready, show "2/3", and a pod without statuses shows "0/3".
  const std::size_t total = containers ? std::max(containers->size(), n_statuses) : n_statuses;
  set(row, "ready", count_text(ready) + "/" + count_text(total));
  set(row, "restarts", std::to_string(restarts));
  const auto phase = text_at(status, "phase");
  if (phase) set(row, "phase", std::string(*phase));
  if (auto node = text_at(spec, "nodeName")) set(row, "node", std::string(*node));
  if (oom > 0) set(row, "oom", count_text(oom));
  if (auto qos = text_at(status, "qosClass")) set(row, "qos", std::string(*qos));

  // A column is left out when no container states the amount, so its absence means "not stated"
  // and not zero.
  const ContainerSums sums = sums_of(spec, true);
  if (sums.cpu_request) set(row, "cpuRequest", amount_text(*sums.cpu_request));
  if (sums.cpu_limit) set(row, "cpuLimit", amount_text(*sums.cpu_limit));
  if (sums.mem_request) set(row, "memRequest", amount_text(*sums.mem_request));
  if (sums.mem_limit) set(row, "memLimit", amount_text(*sums.mem_limit));

  if (reason) set_reason(row, *reason);

  // An error reason outranks the phase: a Running pod with a container in CrashLoopBackOff is an
  // Error. Otherwise Running is Ok only when all containers are ready, and total > 0 keeps "0/0"
  // from passing as Ok. An unlisted or missing phase leaves the status as it was.
  if (reason && std::find(kPodErrorReasons.begin(), kPodErrorReasons.end(), *reason) != kPodErrorReasons.end())
    row.status = RowStatus::Error;
  else if (phase == std::string_view("Running"))
    row.status = total > 0 && ready == total ? RowStatus::Ok : RowStatus::Warning;
  else if (phase == std::string_view("Succeeded"))
    row.status = RowStatus::Ok;
  else if (phase == std::string_view("Pending"))
    row.status = RowStatus::Warning;
  else if (phase == std::string_view("Failed"))
    row.status = RowStatus::Error;
}

// ---- Service ----

void summarize_service(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  // The defaults here and for the protocol below are the ones Kubernetes itself applies to these
  // fields.
  const std::string_view type = text_at(spec, "type").value_or("ClusterIP");
  set(row, "type", std::string(type));
  set(row, "clusterIp", std::string(text_at(spec, "clusterIP").value_or("-")));

  // Each entry reads port, then ":" and the node port if there is one, then "/" and the protocol:
  // port 80 with node port 30080 gives "80:30080/TCP". A missing port shows as 0.
  std::string ports;
  if (const bj::array* list = array_at(spec, "ports")) {
    for (const bj::value& v : *list) {
      const bj::object* p = as_object(v);
      if (!ports.empty()) ports += ", ";
      ports += std::to_string(integer_at(p, "port").value_or(0));
      if (auto node_port = integer_at(p, "nodePort")) {
        ports += ':';
        ports += std::to_string(*node_port);
      }
      ports += '/';
      ports += text_at(p, "protocol").value_or("TCP");
    }
  }
  set(row, "ports", std::move(ports));

  // Only a LoadBalancer is expected to get an address, so only that type turns to Warning without
  // one. Other types stay Ok and simply have no "external" column.
  const auto addresses = lb_addresses(object_at(&o, "status"));
  row.status = RowStatus::Ok;
  if (type == "LoadBalancer" && addresses.empty()) {
    set(row, "external", "<pending>");
    row.status = RowStatus::Warning;
    set_reason(row, "wartet auf externe Adresse");
  } else if (!addresses.empty()) {
    set(row, "external", join(addresses));
  }
}

// ---- Node ----

constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";

void summarize_node(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  const bj::object* status = object_at(&o, "status");
  // Kept for the end of the function as well, where a cordon lowers an Ok status.
  const bool cordoned = true_at(spec, "unschedulable");
  if (cordoned) set(row, "scheduling", "cordoned");

  const bj::object* allocatable = object_at(status, "allocatable");
  if (auto cpu = text_at(allocatable, "cpu")) set(row, "cpuAllocatable", amount_text(parse_cpu_millis(*cpu)));
  if (auto mem = text_at(allocatable, "memory")) set(row, "memAllocatable", amount_text(parse_memory_bytes(*mem)));
  if (auto pods = text_at(allocatable, "pods")) set(row, "podCapacity", std::string(*pods));
  const bj::object* info = object_at(status, "nodeInfo");
  set(row, "version", std::string(text_at(info, "kubeletVersion").value_or("-")));
  set(row, "os", std::string(text_at(info, "osImage").value_or("-")));

  // Labels in ascending key order; the keys share the prefix, so the rests
  // sort the same way.
  std::vector<std::string_view> roles;
  if (const bj::object* labels = object_at(object_at(&o, "metadata"), "labels")) {
    for (const auto& kv : *labels) {
      const std::string_view key(kv.key().data(), kv.key().size());
      // The strict comparison drops a label that is the bare prefix, which would give an empty
      // role name. "node-role.kubernetes.io/control-plane" gives "control-plane"; the label's
      // value is not read.
      if (key.size() > kRolePrefix.size() && key.substr(0, kRolePrefix.size()) == kRolePrefix)
        roles.push_back(key.substr(kRolePrefix.size()));
    }
  }
  // A JSON object iterates in the order it was built, not by key, so the sort keeps the column the
  // same however the labels arrive.
  std::sort(roles.begin(), roles.end());
  set(row, "roles", roles.empty() ? std::string("<none>") : join(roles));

  const bj::array* conditions = array_at(status, "conditions");
  const bj::object* ready = nullptr;
  if (conditions) {
    for (const bj::value& v : *conditions) {
      const bj::object* c = as_object(v);
      if (text_at(c, "type") == std::string_view("Ready")) {
        ready = c;
        break;
      }
    }
  }
  // Without a Ready condition that has a status text, the row status stays untouched. Any text
  // other than "True", so "Unknown" as well as "False", is an Error.
  if (const auto ready_status = text_at(ready, "status")) {
    if (*ready_status == "True") {
      row.status = RowStatus::Ok;
      // The Ready condition came out of this list, so conditions is not null here. On a ready node
      // another condition that is "True" signals trouble, such as MemoryPressure; the first one
      // gives the Warning and its type becomes the reason. A condition without a type still warns,
      // but sets no reason.
      for (const bj::value& v : *conditions) {
        const bj::object* c = as_object(v);
        const auto type = text_at(c, "type");
        if (text_at(c, "status") == std::string_view("True") && type != std::string_view("Ready")) {
          row.status = RowStatus::Warning;
          if (type) set_reason(row, *type);
          break;
        }
      }
    } else {
      row.status = RowStatus::Error;
    }
  }
  // Only Ok is lowered: a cordoned node that is not ready must stay an Error.
  if (cordoned && row.status == RowStatus::Ok) row.status = RowStatus::Warning;
}

// ---- Ingress ----

void summarize_ingress(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  // Rules without a host are skipped, so "*" appears only if no rule names one; a mix of both
  // shows just the named hosts.
  std::vector<std::string_view> hosts;
  if (const bj::array* rules = array_at(spec, "rules")) {
    for (const bj::value& v : *rules)
      if (auto host = text_at(as_object(v), "host")) hosts.push_back(*host);
  }
  set(row, "hosts", hosts.empty() ? std::string("*") : join(hosts));
  set(row, "class", std::string(text_at(spec, "ingressClassName").value_or("-")));
  // The address decides the status alone: one entry with an ip or hostname is enough for Ok.
  const auto addresses = lb_addresses(object_at(&o, "status"));
  if (!addresses.empty()) {
    set(row, "address", join(addresses));
    row.status = RowStatus::Ok;
  } else {
    row.status = RowStatus::Warning;
    set_reason(row, "keine Adresse zugewiesen");
  }
}

// ---- ConfigMap, Secret ----

void summarize_key_count(const bj::object& o, ResourceRow& row) {
  // Shared by ConfigMap and Secret, hence the union of their sections. Sizes are added up, so a
  // key present in two sections counts twice. Only the number of entries is taken; no value enters
  // the row.
  std::size_t keys = 0;
  for (std::string_view section : {"data", "binaryData", "stringData"})
    if (const bj::object* s = object_at(&o, section)) keys += s->size();
  set(row, "keys", count_text(keys));
  row.status = RowStatus::Ok;
}

void summarize_secret(const bj::object& o, ResourceRow& row) {
  summarize_key_count(o, row);
  set(row, "type", std::string(text_at(&o, "type").value_or("Opaque")));
}

// ---- Roles and bindings ----

bool holds_star(const bj::array* list) {
  if (!list) return false;
  for (const bj::value& v : *list)
    if (v.is_string() && v.get_string() == "*") return true;
  return false;
}

// Counts the rules and warns if one of them grants a wildcard in verbs, resources or apiGroups.
// The first such rule settles the result, so the scan stops there. A role without a rules list
// shows "0" and is Ok.
void summarize_role(const bj::object& o, ResourceRow& row) {
  const bj::array* rules = array_at(&o, "rules");
  set(row, "rules", count_text(rules ? rules->size() : 0));
  row.status = RowStatus::Ok;
  if (!rules) return;
  for (const bj::value& v : *rules) {
    const bj::object* rule = as_object(v);
    if (holds_star(array_at(rule, "verbs")) || holds_star(array_at(rule, "resources")) ||
        holds_star(array_at(rule, "apiGroups"))) {
      row.status = RowStatus::Warning;
      set_reason(row, "*");
      return;
    }
  }
}

// The slash is written even if a part is missing: a reference with only the name "dev" gives
// "/dev".
std::string kind_slash_name(const bj::object* o) {
  std::string out(text_at(o, "kind").value_or(""));
  out += '/';
  out += text_at(o, "name").value_or("");
  return out;
}

void summarize_binding(const bj::object& o, ResourceRow& row) {
  if (const bj::object* role_ref = object_at(&o, "roleRef")) set(row, "role", kind_slash_name(role_ref));
  const bj::array* subjects = array_at(&o, "subjects");
  const std::size_t n = subjects ? subjects->size() : 0;
  // A single subject is shown by name, for example "ServiceAccount/builder", several only as their
  // number, and none as an empty text, so the column is present in all three cases.
  if (n == 1)
    set(row, "subjects", kind_slash_name(as_object(subjects->front())));
  else if (n == 0)
    set(row, "subjects", "");
  else
    set(row, "subjects", count_text(n));
  row.status = RowStatus::Ok;
}

// ---- Namespace, PersistentVolumeClaim ----

void summarize_namespace(const bj::object& o, ResourceRow& row) {
  const auto phase = text_at(object_at(&o, "status"), "phase");
  // Without a phase the status stays as the row came in. An unfamiliar phase also leaves it alone,
  // but is shown as the reason.
  if (!phase) return;
  if (*phase == "Active") {
    row.status = RowStatus::Ok;
  } else if (*phase == "Terminating") {
    row.status = RowStatus::Warning;
    set_reason(row, *phase);
  } else {
    set_reason(row, *phase);
  }
}

void summarize_pvc(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  const bj::object* status = object_at(&o, "status");
  set(row, "capacity", std::string(text_at(object_at(status, "capacity"), "storage").value_or("-")));
  set(row, "storageClass", std::string(text_at(spec, "storageClassName").value_or("-")));
  std::vector<std::string_view> modes;
  if (const bj::array* list = array_at(spec, "accessModes"))
    for (const bj::value& v : *list)
      if (v.is_string()) modes.emplace_back(v.get_string().data(), v.get_string().size());
  set(row, "accessModes", join(modes));

  const auto phase = text_at(status, "phase");
  if (!phase) return;
  // Returns before the reason is set, since a bound claim needs no explanation. All other phases
  // end up as the reason, including those that leave the status unchanged.
  if (*phase == "Bound") {
    row.status = RowStatus::Ok;
    return;
  }
  if (*phase == "Pending")
    row.status = RowStatus::Warning;
  else if (*phase == "Lost")
    row.status = RowStatus::Error;
  set_reason(row, *phase);
}

// ---- Job, CronJob ----

void summarize_job(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  const bj::object* status = object_at(&o, "status");
  const std::int64_t succeeded = integer_at(status, "succeeded").value_or(0);
  const std::int64_t failed = integer_at(status, "failed").value_or(0);
  const std::int64_t active = integer_at(status, "active").value_or(0);
  // A job that does not state its completions is measured against one success, so a fresh job
  // shows "0/1".
  const std::int64_t completions = integer_at(spec, "completions").value_or(1);
  set(row, "completions", std::to_string(succeeded) + "/" + std::to_string(completions));
  // Failures count against the job only until enough pods have succeeded: failed 2 with 1/3 is an
  // Error, while failed 2 with 3/3 is Ok and keeps the "failed" column. Without failures, 3/3 is
  // Ok and 1/3 with an active pod is a Warning; with no active pod the status is not set.
  if (failed >= 1) {
    set(row, "failed", std::to_string(failed));
    if (succeeded < completions) {
      row.status = RowStatus::Error;
      set_reason(row, std::to_string(failed) + " fehlgeschlagen");
    } else {
      row.status = RowStatus::Ok;
    }
  } else if (succeeded >= completions) {
    row.status = RowStatus::Ok;
  } else if (active >= 1) {
    row.status = RowStatus::Warning;
  }
}

void summarize_cronjob(const bj::object& o, ResourceRow& row) {
  const bj::object* spec = object_at(&o, "spec");
  const bj::object* status = object_at(&o, "status");
  const bool suspended = true_at(spec, "suspend");
  set(row, "schedule", std::string(text_at(spec, "schedule").value_or("-")));
  set(row, "suspend", suspended ? "ja" : "nein");
  // In a CronJob status, active is a list of references to running jobs, whereas in a Job status
  // it is a number; hence the length here.
  const bj::array* active = array_at(status, "active");
  set(row, "active", count_text(active ? active->size() : 0));
  if (auto last = text_at(status, "lastScheduleTime")) set(row, "lastSchedule", std::string(*last));
  if (suspended) {
    row.status = RowStatus::Warning;
    set_reason(row, "pausiert");
  } else {
    row.status = RowStatus::Ok;
  }
}

// ---- Any other kind ----

void summarize_generic(const bj::object& o, ResourceRow& row) {
  // Serves the kinds without a rule of their own, such as Deployment or DaemonSet, in two steps: a
  // condition sets the status, then the replica counts add the "ready" column and may still turn
  // Unknown into Warning.
  const bj::object* status = object_at(&o, "status");
  if (const bj::array* conditions = array_at(status, "conditions")) {
    for (const bj::value& v : *conditions) {
      const bj::object* c = as_object(v);
      const auto type = text_at(c, "type");
      // The first Ready or Available condition in list order decides and ends the loop; a later
      // one of the other type is not consulted.
      if (type != std::string_view("Ready") && type != std::string_view("Available")) continue;
      const auto s = text_at(c, "status");
      if (!s)
        row.status = RowStatus::Unknown;
      else if (*s == "True")
        row.status = RowStatus::Ok;
      else if (*s == "False")
        row.status = RowStatus::Error;
      else
        row.status = RowStatus::Warning;
      // The reason is copied only when there is something to explain; a healthy condition often
      // carries one too.
      if (row.status != RowStatus::Ok)
        if (auto reason = text_at(c, "reason")) set_reason(row, *reason);
      break;
    }
  }
  // Workloads with replicas use the first field name, DaemonSets the second. If neither is
  // present, the kind has no replica count and gets no "ready" column.
  auto desired = integer_at(status, "replicas");
  if (!desired) desired = integer_at(status, "desiredNumberScheduled");
  if (!desired) return;
  auto ready = integer_at(status, "readyReplicas");
  if (!ready) ready = integer_at(status, "numberReady");
  // A missing ready count means zero here, since Kubernetes omits readyReplicas when it is 0.
  const std::int64_t r = ready.value_or(0);
  set(row, "ready", std::to_string(r) + "/" + std::to_string(*desired));
  // The counts fill in only where the conditions gave no verdict: 2/3 turns Unknown into Warning
  // but leaves Ok or Error alone. Full counts do not turn Unknown into Ok.
  if (r < *desired && row.status == RowStatus::Unknown) row.status = RowStatus::Warning;
}

using Rule = void (*)(const bj::object&, ResourceRow&);
// Pairs a kind name with its rule; a plain function pointer is enough because the rules carry no
// state, and it lets the table be constexpr.
struct KindRule {
  std::string_view kind;
  Rule rule;
};
// The size must match the number of entries: with fewer, the rest would hold an empty kind and a
// null rule. Kinds are compared by exact name alone, without their group.
constexpr std::array<KindRule, 15> kRules = {{
    {"Pod", summarize_pod},
    {"Service", summarize_service},
    {"Node", summarize_node},
    {"Ingress", summarize_ingress},
    {"ConfigMap", summarize_key_count},
    {"Secret", summarize_secret},
    {"ServiceAccount", [](const bj::object&, ResourceRow& row) { row.status = RowStatus::Ok; }},
    {"Role", summarize_role},
    {"ClusterRole", summarize_role},
    {"RoleBinding", summarize_binding},
    {"ClusterRoleBinding", summarize_binding},
    {"Namespace", summarize_namespace},
    {"PersistentVolumeClaim", summarize_pvc},
    {"Job", summarize_job},
    {"CronJob", summarize_cronjob},
}};

}  // namespace

// The key is the uid if there is one, so an object deleted and created again under the same name
// gets a new key. Without a uid it is "namespace/name", or just the name for a cluster-scoped
// object. A value that is not a JSON object gives an empty name and key.
ResourceRow row_identity(const bj::value& object) {
  ResourceRow row;
  const bj::object* metadata = object_at(object.if_object(), "metadata");
  row.name = std::string(text_at(metadata, "name").value_or(""));
  if (auto ns = text_at(metadata, "namespace")) row.namespace_ = std::string(*ns);
  if (auto uid = text_at(metadata, "uid"))
    row.key = std::string(*uid);
  else if (row.namespace_)
    row.key = *row.namespace_ + "/" + row.name;
  else
    row.key = row.name;
  if (auto created = text_at(metadata, "creationTimestamp")) row.created_at = timestamp_text(*created);
  return row;
}

// The identity comes first, so even a value that is not an object gets a row. Each kind has at
// most one table entry, and the generic rule runs only if none matched.
ResourceRow summarize_object(const bj::value& object, std::string_view kind) {
  ResourceRow row = row_identity(object);
  const bj::object* o = object.if_object();
  if (!o) return row;
  for (const KindRule& r : kRules) {
    if (r.kind == kind) {
      r.rule(*o, row);
      return row;
    }
  }
  summarize_generic(*o, row);
  return row;
}

// Requests and limits, by the same summation as the pod columns, but as numbers rather than texts.
ContainerSums container_sums(const bj::value& pod) { return sums_of(object_at(pod.if_object(), "spec"), true); }

// Requests only; the limit totals of the result stay empty even if the pod states limits.
ContainerSums container_requests(const bj::value& pod) {
  return sums_of(object_at(pod.if_object(), "spec"), false);
}

}  // namespace k8s_core
