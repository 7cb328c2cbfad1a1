/*
 * Pins how a Kubernetes object becomes one table row with identity, status, reason and text
 * columns. Most tests hand a table of JSON snippets to run, which parses each snippet, calls
 * summarize_object with a kind name and compares the outcome. The kind name picks the rules, and
 * names without rules of their own fall to a generic rule based on conditions and replica counts.
 * Fields of the wrong type count as missing throughout, so odd input yields a row and not an
 * error. Identity and the JSON form sent out are tested apart from the kinds.
 */
#include "k8s_core/summary.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/config_env.hpp"
#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using Cols = std::map<std::string, std::string, std::less<>>;
using enum RowStatus;

using orvu_test::parse;

// One row of a kind's table: an object snippet and the status, reason and
// cells its summary must have (all cells: any other cell is a fault).
struct Case {
  // Goes into the failure trace and has no part in the comparison.
  const char* what;
  const char* object;
  RowStatus status;
  // nullopt demands that the row has no reason at all, which is not the same as an empty text.
  std::optional<std::string> reason;
  Cols columns;
};

// The kind is passed beside the object because summarize_object goes by this argument; most
// snippets carry no kind field.
void run(std::string_view kind, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResourceRow row = summarize_object(parse(c.object), kind);
    // Compared as text so that a mismatch prints the status words.
    EXPECT_EQ(to_text(row.status), to_text(c.status));
    EXPECT_EQ(row.reason, c.reason);
    EXPECT_EQ(row.columns, c.columns);
  }
}

// The key is the uid, else "namespace/name", else the bare name; with a namespace but no name it
// is "a/". Times are brought to UTC and lose trailing zeros: 14:00:00.250+02:00 becomes
// 12:00:00.25Z. A time that does not parse, like "gestern", is dropped, and JSON that is no object
// gives empty texts.
TEST(Summary, Identity) {
  const struct {
    const char* object;
    const char* key;
    const char* name;
    std::optional<std::string> ns;
    std::optional<std::string> created;
  } cases[] = {
      {R"({"metadata":{"uid":"u-1","name":"b","namespace":"a","creationTimestamp":"2024-05-01T12:00:00Z"}})",
       "u-1", "b", "a", "2024-05-01T12:00:00Z"},
      {R"({"metadata":{"name":"b","namespace":"a"}})", "a/b", "b", "a", std::nullopt},
      {R"({"metadata":{"name":"b"}})", "b", "b", std::nullopt, std::nullopt},
      {R"({"metadata":{"namespace":"a"}})", "a/", "", "a", std::nullopt},
      {R"({"metadata":{"name":7,"uid":null,"namespace":["x"],"creationTimestamp":"gestern"}})", "", "",
       std::nullopt, std::nullopt},
      {R"({"metadata":{"name":"b","creationTimestamp":"2024-05-01T14:00:00.250+02:00"}})", "b", "b",
       std::nullopt, "2024-05-01T12:00:00.25Z"},
      {R"([1,2])", "", "", std::nullopt, std::nullopt},
      {R"("text")", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    // Two kinds with rules of their own and one without: identity must not depend on the kind.
    for (const char* kind : {"Pod", "Service", "Widget"}) {
      const ResourceRow row = summarize_object(parse(c.object), kind);
      EXPECT_EQ(row.key, c.key);
      EXPECT_EQ(row.name, c.name);
      EXPECT_EQ(row.namespace_, c.ns);
      EXPECT_EQ(row.created_at, c.created);
    }
  }
}

// The text is compared whole, so the member names and their order are part of the contract. The
// columns come in key order: clusterIp, ports, type.
TEST(Summary, WireForm) {
  ResourceRow row = summarize_object(
      parse(R"({"metadata":{"name":"web","namespace":"shop","uid":"u1","creationTimestamp":"2024-05-01T12:00:00Z"},
                "spec":{"type":"NodePort","ports":[{"port":80,"nodePort":30080}]}})"),
      "Service");
  EXPECT_EQ(platform::json::compact(bj::value(to_json(row))),
            R"({"key":"u1","name":"web","namespace":"shop","createdAt":"2024-05-01T12:00:00Z","status":"ok",)"
            R"("reason":null,"columns":{"clusterIp":"-","ports":"80:30080/TCP","type":"NodePort"}})");
  // Missing values are written as null and an empty column map as {}, so a reader finds the same
  // members in both rows.
  row = summarize_object(parse(R"({"metadata":{"name":"n"},"status":{"phase":"Terminating"}})"), "Namespace");
  EXPECT_EQ(platform::json::compact(bj::value(to_json(row))),
            R"({"key":"n","name":"n","namespace":null,"createdAt":null,"status":"warning",)"
            R"("reason":"Terminating","columns":{}})");
}

// The total in "ready" is the length of spec.containers, or the number of container statuses when
// that list is missing or ill-typed. Running is ok only with a full count above zero, so 0/0 is a
// warning. A container's reason beats the pod's, and within a container a waiting state hides a
// terminated one: the first container with waiting {} gives no reason, and "Error" comes from the
// second. That word is a mere warning, while CrashLoopBackOff, ImagePullBackOff, Evicted and
// CreateContainerConfigError make an error, the last even in phase Succeeded.
TEST(Summary, Pod) {
  // CPU is summed in millicores and memory in bytes, over spec.containers and not over
  // initContainers. 500m + 0.25 gives 750, as the bare number 250 is no string and is skipped;
  // 64Mi + 1G gives 67108864 + 1000000000 = 1067108864. Halves round to even, so 2500u, or 2.5
  // millicores, becomes 2. A column appears only if some container sets that value: "0" means set
  // but tiny, no column means unset. The oom column likewise appears when a container's last state
  // was OOMKilled.
  run("Pod",
      {
          {"two containers, no statuses yet",
           R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]},"status":{"phase":"Running"}})", Warning,
           std::nullopt, {{"ready", "0/2"}, {"restarts", "0"}, {"phase", "Running"}}},
          {"both lists empty", R"({"spec":{"containers":[]},"status":{"phase":"Running","containerStatuses":[]}})",
           Warning, std::nullopt, {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Running"}}},
          {"all ready",
           R"({"spec":{"nodeName":"n1","containers":[{"name":"a"}]},
               "status":{"phase":"Running","qosClass":"BestEffort",
                         "containerStatuses":[{"ready":true,"restartCount":3,"state":{"running":{}}}]}})",
           Ok, std::nullopt,
           {{"ready", "1/1"}, {"restarts", "3"}, {"phase", "Running"}, {"node", "n1"}, {"qos", "BestEffort"}}},
          {"statuses without spec.containers",
           R"({"status":{"phase":"Running","containerStatuses":[{"ready":true},{"ready":false},{"ready":"true"}]}})",
           Warning, std::nullopt, {{"ready", "1/3"}, {"restarts", "0"}, {"phase", "Running"}}},
          {"ContainerCreating keeps the ready rule",
           R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running",
               "containerStatuses":[{"ready":false,"state":{"waiting":{"reason":"ContainerCreating"}}}]}})",
           Warning, "ContainerCreating", {{"ready", "0/1"}, {"restarts", "0"}, {"phase", "Running"}}},
          {"CrashLoopBackOff while Running",
           R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running",
               "containerStatuses":[{"ready":false,"restartCount":7,
                 "state":{"waiting":{"reason":"CrashLoopBackOff"}},
                 "lastState":{"terminated":{"reason":"OOMKilled"}}}]}})",
           Error, "CrashLoopBackOff",
           {{"ready", "0/1"}, {"restarts", "7"}, {"phase", "Running"}, {"oom", "1"}}},
          {"evicted", R"({"status":{"phase":"Failed","reason":"Evicted"}})", Error, "Evicted",
           {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Failed"}}},
          {"waiting without reason, then terminated with Error",
           R"({"spec":{"containers":[{},{}]},"status":{"phase":"Running","containerStatuses":[
               {"ready":false,"state":{"waiting":{},"terminated":{"reason":"Ignored"}}},
               {"ready":false,"state":{"terminated":{"reason":"Error","exitCode":1}}}]}})",
           Warning, "Error", {{"ready", "0/2"}, {"restarts", "0"}, {"phase", "Running"}}},
          {"container reason wins over the pod's",
           R"({"status":{"phase":"Pending","reason":"Whatever","containerStatuses":[
               {"state":{"waiting":{"reason":"ImagePullBackOff"}}}]}})",
           Error, "ImagePullBackOff", {{"ready", "0/1"}, {"restarts", "0"}, {"phase", "Pending"}}},
          {"every error reason",
           R"({"status":{"phase":"Succeeded","reason":"CreateContainerConfigError"}})", Error,
           "CreateContainerConfigError", {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Succeeded"}}},
          {"succeeded", R"({"status":{"phase":"Succeeded","reason":"Completed"}})", Ok, "Completed",
           {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Succeeded"}}},
          {"pending", R"({"status":{"phase":"Pending"}})", Warning, std::nullopt,
           {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Pending"}}},
          {"unknown phase", R"({"status":{"phase":"Unknown"}})", Unknown, std::nullopt,
           {{"ready", "0/0"}, {"restarts", "0"}, {"phase", "Unknown"}}},
          {"no phase, no status", R"({"metadata":{"name":"p"}})", Unknown, std::nullopt,
           {{"ready", "0/0"}, {"restarts", "0"}}},
          {"negative restart sum and ill-typed fields",
           R"({"spec":{"containers":"x","nodeName":5},"status":{"phase":["Running"],"qosClass":1,
               "containerStatuses":[{"restartCount":-2},{"restartCount":1.5},{"restartCount":"9"},7]}})",
           Unknown, std::nullopt, {{"ready", "0/4"}, {"restarts", "-2"}}},
          {"requests and limits over containers only",
           R"({"spec":{"initContainers":[{"resources":{"requests":{"cpu":"4","memory":"4Gi"}}}],
               "containers":[
                 {"resources":{"requests":{"cpu":"500m","memory":"64Mi"},"limits":{"memory":"128Mi"}}},
                 {"resources":{"requests":{"cpu":"0.25","memory":"1G"}}},
                 {"name":"no-resources"},
                 {"resources":{"requests":{"cpu":250}}}]}})",
           Unknown, std::nullopt,
           {{"ready", "0/4"},
            {"restarts", "0"},
            {"cpuRequest", "750"},
            {"memRequest", "1067108864"},
            {"memLimit", "134217728"}}},
          {"100n is 0 millicores, 1.5Ki is 1536 bytes, 1E is an exabyte",
           R"({"spec":{"containers":[{"resources":{"requests":{"cpu":"100n","memory":"1.5Ki"},
                                                  "limits":{"cpu":"1.5","memory":"1E"}}}]}})",
           Unknown, std::nullopt,
           {{"ready", "0/1"},
            {"restarts", "0"},
            {"cpuRequest", "0"},
            {"cpuLimit", "1500"},
            {"memRequest", "1536"},
            {"memLimit", "1000000000000000000"}}},
          {"10m of memory rounds to 0 bytes, 1k cores are a million millicores",
           R"({"spec":{"containers":[{"resources":{"requests":{"cpu":"1k","memory":"10m"},
                                                  "limits":{"cpu":"1e3","memory":"2Ei"}}}]}})",
           Unknown, std::nullopt,
           {{"ready", "0/1"},
            {"restarts", "0"},
            {"cpuRequest", "1000000"},
            {"cpuLimit", "1000000"},
            {"memRequest", "0"},
            {"memLimit", "2305843009213693952"}}},
          {"half a millicore rounds to even", R"({"spec":{"containers":[{"resources":{"requests":{"cpu":"2500u"}}}]}})",
           Unknown, std::nullopt, {{"ready", "0/1"}, {"restarts", "0"}, {"cpuRequest", "2"}}},
      });
}

// The object's own kind and its foreign apiVersion are not consulted; the argument alone picks the
// rules.
TEST(Summary, PodRulesFollowTheKindNameOnly) {
  const char* pod = R"({"apiVersion":"example.com/v1","kind":"Pod","status":{"phase":"Pending"}})";
  EXPECT_EQ(summarize_object(parse(pod), "Pod").columns.count("ready"), 1u);
  EXPECT_EQ(summarize_object(parse(pod), "Pod").status, Warning);
  // Case-sensitive: "pod" is some other kind and takes the generic rule.
  EXPECT_EQ(summarize_object(parse(pod), "pod").columns, Cols{});
  // The generic rule does not read the phase, so Pending, a warning for a Pod, leaves the status
  // unknown here.
  EXPECT_EQ(summarize_object(parse(pod), "pod").status, Unknown);
}

// A port reads port:nodePort/protocol, with TCP as the default protocol and the nodePort part left
// out when it is missing or no integer. An entry without a usable port still takes its place as
// 0/TCP, even the string "junk".
TEST(Summary, Service) {
  // Only a LoadBalancer needs an address: without one it is a warning and shows <pending>. An
  // ingress entry of {} does not count as an address. Where an entry has both, the ip wins over
  // the hostname, and an entry with neither as a string is skipped. Other types show the external
  // column just when an address is there.
  run("Service",
      {
          {"defaults", R"({"spec":{}})", Ok, std::nullopt, {{"type", "ClusterIP"}, {"clusterIp", "-"}, {"ports", ""}}},
          {"no spec", R"({})", Ok, std::nullopt, {{"type", "ClusterIP"}, {"clusterIp", "-"}, {"ports", ""}}},
          {"NodePort",
           R"({"spec":{"type":"NodePort","clusterIP":"10.0.0.5","ports":[{"port":80,"nodePort":30080},
               {"port":53,"protocol":"UDP"},{"nodePort":"31000"},"junk"]}})",
           Ok, std::nullopt,
           {{"type", "NodePort"}, {"clusterIp", "10.0.0.5"}, {"ports", "80:30080/TCP, 53/UDP, 0/TCP, 0/TCP"}}},
          {"LoadBalancer waiting",
           R"({"spec":{"type":"LoadBalancer","ports":[{"port":443,"nodePort":31443}]},
               "status":{"loadBalancer":{"ingress":[{}]}}})",
           Warning, "wartet auf externe Adresse",
           {{"type", "LoadBalancer"}, {"clusterIp", "-"}, {"ports", "443:31443/TCP"}, {"external", "<pending>"}}},
          {"LoadBalancer with addresses",
           R"({"spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{"ingress":[
               {"ip":"1.2.3.4","hostname":"ignored"},{"hostname":"lb.example"},{"ip":5},{}]}}})",
           Ok, std::nullopt,
           {{"type", "LoadBalancer"}, {"clusterIp", "-"}, {"ports", ""}, {"external", "1.2.3.4, lb.example"}}},
          {"ClusterIP with an address",
           R"({"spec":{"clusterIP":"None"},"status":{"loadBalancer":{"ingress":[{"ip":"9.9.9.9"}]}}})", Ok,
           std::nullopt, {{"type", "ClusterIP"}, {"clusterIp", "None"}, {"ports", ""}, {"external", "9.9.9.9"}}},
      });
}

TEST(Summary, Node) {
  // A fragment without outer braces, to be pasted into the status of two different objects.
  const char* info = R"("nodeInfo":{"kubeletVersion":"v1.30.2","osImage":"Debian GNU/Linux 12"})";
  // Case holds plain pointers, so the joined text needs a named string that outlives the call to
  // run; a temporary's c_str() would dangle.
  const std::string ready_cordoned =
      std::string(R"({"spec":{"unschedulable":true},"status":{)") + info +
      R"(,"allocatable":{"cpu":"3500m","memory":"16Gi","pods":"110"},
          "conditions":[{"type":"MemoryPressure","status":"False"},{"type":"Ready","status":"True"}]}})";
  // The columns both nodeInfo cases share. Without nodeInfo, version and os read "-", as the cases
  // further down show.
  const Cols base{{"version", "v1.30.2"}, {"os", "Debian GNU/Linux 12"}, {"roles", "<none>"}};
  Cols cordoned = base;
  // Quantities are converted as for pods: 3500m gives 3500 millicores and 16Gi gives 16 *
  // 1073741824 = 17179869184 bytes. The pod count stays the text it was.
  cordoned.insert({{"scheduling", "cordoned"},
                   {"cpuAllocatable", "3500"},
                   {"memAllocatable", "17179869184"},
                   {"podCapacity", "110"}});
  // DiskPressure is listed first but is False, so it is passed over. Two pressures are True, and
  // the reason names just MemoryPressure.
  const std::string pressure =
      std::string(R"({"status":{)") + info +
      R"(,"conditions":[{"type":"Ready","status":"True"},{"type":"DiskPressure","status":"False"},
          {"type":"MemoryPressure","status":"True"},{"type":"PIDPressure","status":"True"}]}})";
  // Ready decides first: True is ok, False or Unknown is an error, and a missing condition or
  // status is unknown. Cordoning or a pressure lowers ok to a warning, but cordoning does not
  // soften an error. The Ready condition's own reason, KubeletDown, is not shown. Roles are what
  // follows the slash in node-role.kubernetes.io/ labels, whatever the label's value; empty ones
  // are dropped, and the rest are sorted by key, so control-plane precedes worker although the
  // object lists worker first.
  run("Node",
      {
          {"cordoned Ready node", ready_cordoned.c_str(), Warning, std::nullopt, cordoned},
          {"MemoryPressure", pressure.c_str(), Warning, "MemoryPressure", base},
          {"NotReady", R"({"status":{"conditions":[{"type":"Ready","status":"False","reason":"KubeletDown"}]}})",
           Error, std::nullopt, {{"version", "-"}, {"os", "-"}, {"roles", "<none>"}}},
          {"cordoned and NotReady stays error",
           R"({"spec":{"unschedulable":true},"status":{"conditions":[{"type":"Ready","status":"Unknown"}]}})", Error,
           std::nullopt, {{"scheduling", "cordoned"}, {"version", "-"}, {"os", "-"}, {"roles", "<none>"}}},
          {"no conditions", R"({"status":{}})", Unknown, std::nullopt,
           {{"version", "-"}, {"os", "-"}, {"roles", "<none>"}}},
          {"Ready without status",
           R"({"spec":{"unschedulable":"yes"},"status":{"conditions":[{"type":"Ready"}]}})", Unknown,
           std::nullopt, {{"version", "-"}, {"os", "-"}, {"roles", "<none>"}}},
          {"roles in label key order",
           R"({"metadata":{"labels":{"node-role.kubernetes.io/worker":"","node-role.kubernetes.io/":"",
               "kubernetes.io/hostname":"n1","node-role.kubernetes.io/control-plane":"true"}},
               "status":{"conditions":[{"type":"Ready","status":"True"}]}})",
           Ok, std::nullopt, {{"version", "-"}, {"os", "-"}, {"roles", "control-plane, worker"}}},
          {"control-plane and an empty rest",
           R"({"metadata":{"labels":{"node-role.kubernetes.io/control-plane":"","node-role.kubernetes.io/":""}}})",
           Unknown, std::nullopt, {{"version", "-"}, {"os", "-"}, {"roles", "control-plane"}}},
          {"only an empty role", R"({"metadata":{"labels":{"node-role.kubernetes.io/":""}}})", Unknown,
           std::nullopt, {{"version", "-"}, {"os", "-"}, {"roles", "<none>"}}},
          {"a thousand cores and a decimal exponent of memory",
           R"({"status":{"allocatable":{"cpu":"1k","memory":"32e9"}}})", Unknown, std::nullopt,
           {{"version", "-"},
            {"os", "-"},
            {"roles", "<none>"},
            {"cpuAllocatable", "1000000"},
            {"memAllocatable", "32000000000"}}},
      });
}

// Rules without a host add nothing to the list, and if no host is left the cell reads "*".
// Addresses follow the Service pattern, ip or hostname.
TEST(Summary, Ingress) {
  // Without an address the row is a warning and has no address column, whereas a missing class is
  // shown as "-".
  run("Ingress",
      {
          {"no address",
           R"({"spec":{"rules":[{"host":"a.example"},{"http":{}},{"host":"b.example"}]}})", Warning,
           "keine Adresse zugewiesen", {{"hosts", "a.example, b.example"}, {"class", "-"}}},
          {"address and class",
           R"({"spec":{"ingressClassName":"nginx","rules":[{}]},
               "status":{"loadBalancer":{"ingress":[{"ip":"10.1.1.1"},{"hostname":"h"}]}}})",
           Ok, std::nullopt, {{"hosts", "*"}, {"class", "nginx"}, {"address", "10.1.1.1, h"}}},
          {"nothing at all", R"({})", Warning, "keine Adresse zugewiesen", {{"hosts", "*"}, {"class", "-"}}},
      });
}

TEST(Summary, ConfigMapAndSecret) {
  // The count adds the members of data and binaryData, 2 + 1 = 3. A list or a string in their
  // place adds 0, so ["a"] is not one key.
  run("ConfigMap", {
                       {"data and binaryData", R"({"data":{"a":"1","b":"2"},"binaryData":{"c":"AA=="}})", Ok,
                        std::nullopt, {{"keys", "3"}}},
                       {"none, or not objects", R"({"data":["a"],"binaryData":"x"})", Ok, std::nullopt,
                        {{"keys", "0"}}},
                   });
  // Here the sum runs over data and stringData, 1 + 1 = 2. Since the whole column map is compared,
  // a secret value that slipped into a cell would fail the test.
  run("Secret", {
                    {"Opaque by default", R"({"data":{"password":"c2VjcmV0"},"stringData":{"u":"v"}})", Ok,
                     std::nullopt, {{"keys", "2"}, {"type", "Opaque"}}},
                    {"typed", R"({"type":"kubernetes.io/tls","data":{"tls.crt":"","tls.key":""}})", Ok,
                     std::nullopt, {{"keys", "2"}, {"type", "kubernetes.io/tls"}}},
                });
  // This kind has no columns, and the secrets it lists do not change that.
  run("ServiceAccount", {{"always ok", R"({"secrets":[{"name":"x"}]})", Ok, std::nullopt, {}}});
}

TEST(Summary, Roles) {
  // The wildcard must be a whole list element in verbs, resources or apiGroups, and then the
  // reason is "*" itself. "pods*" does not count, nor does a plain string "*" in place of the
  // verbs list, nor a "*" under nonResourceURLs.
  const std::vector<Case> cases = {
      {"verbs hold *", R"({"rules":[{"verbs":["get"],"resources":["pods"]},{"verbs":["*"],"resources":["x"]}]})",
       Warning, "*", {{"rules", "2"}}},
      {"resources hold *", R"({"rules":[{"verbs":["get"],"resources":["*"]}]})", Warning, "*", {{"rules", "1"}}},
      {"apiGroups hold *", R"({"rules":[{"apiGroups":["*"],"verbs":["get"]}]})", Warning, "*", {{"rules", "1"}}},
      {"narrow", R"({"rules":[{"apiGroups":[""],"verbs":["get","list"],"resources":["pods*"]}]})", Ok,
       std::nullopt, {{"rules", "1"}}},
      {"no rules", R"({})", Ok, std::nullopt, {{"rules", "0"}}},
      {"* outside the three lists", R"({"rules":[{"nonResourceURLs":["*"],"verbs":"*"}]})", Ok, std::nullopt,
       {{"rules", "1"}}},
  };
  // Both role kinds share one table, so a rule changed for one of them alone fails here.
  run("Role", cases);
  run("ClusterRole", cases);
  // One subject is written as kind/name and several as their number; none gives an empty cell.
  // Missing parts leave the slash in place: a roleRef without kind reads "/edit", and a subject
  // that is a bare string reads "/". If roleRef is absent or no object, the role column is left
  // out.
  const std::vector<Case> bindings = {
      {"one subject", R"({"roleRef":{"kind":"ClusterRole","name":"view"},
                          "subjects":[{"kind":"ServiceAccount","name":"ci"}]})",
       Ok, std::nullopt, {{"role", "ClusterRole/view"}, {"subjects", "ServiceAccount/ci"}}},
      {"three subjects", R"({"roleRef":{"name":"edit"},"subjects":[{},{},{}]})", Ok, std::nullopt,
       {{"role", "/edit"}, {"subjects", "3"}}},
      {"no subjects, no roleRef", R"({})", Ok, std::nullopt, {{"subjects", ""}}},
      {"empty list, one odd subject", R"({"roleRef":"x","subjects":[]})", Ok, std::nullopt, {{"subjects", ""}}},
      {"one subject that is no object", R"({"subjects":["u"]})", Ok, std::nullopt, {{"subjects", "/"}}},
  };
  run("RoleBinding", bindings);
  run("ClusterRoleBinding", bindings);
}

TEST(Summary, Namespace) {
  // The phase doubles as the reason except for Active, which needs none. A phase the rules do not
  // know keeps its text but gives the status unknown.
  run("Namespace", {
                       {"active", R"({"status":{"phase":"Active"}})", Ok, std::nullopt, {}},
                       {"terminating", R"({"status":{"phase":"Terminating"}})", Warning, "Terminating", {}},
                       {"other", R"({"status":{"phase":"Frozen"}})", Unknown, "Frozen", {}},
                       {"none", R"({"status":{}})", Unknown, std::nullopt, {}},
                   });
}

// Bound is ok and carries no reason; Pending is a warning and Lost an error, each with the phase
// as reason. Another phase is unknown but still named.
TEST(Summary, PersistentVolumeClaim) {
  // Capacity stays the text the object holds, "10Gi", and is not turned into bytes as for pods.
  // Access modes that are not strings are skipped, and an empty list gives "" where the other two
  // cells give "-".
  run("PersistentVolumeClaim",
      {
          {"bound", R"({"spec":{"storageClassName":"fast","accessModes":["ReadWriteOnce","ReadOnlyMany"]},
                        "status":{"phase":"Bound","capacity":{"storage":"10Gi"}}})",
           Ok, std::nullopt,
           {{"capacity", "10Gi"}, {"storageClass", "fast"}, {"accessModes", "ReadWriteOnce, ReadOnlyMany"}}},
          {"pending", R"({"status":{"phase":"Pending"}})", Warning, "Pending",
           {{"capacity", "-"}, {"storageClass", "-"}, {"accessModes", ""}}},
          {"lost", R"({"status":{"phase":"Lost"}})", Error, "Lost",
           {{"capacity", "-"}, {"storageClass", "-"}, {"accessModes", ""}}},
          {"other", R"({"status":{"phase":"Resizing"}})", Unknown, "Resizing",
           {{"capacity", "-"}, {"storageClass", "-"}, {"accessModes", ""}}},
          {"no phase", R"({"spec":{"accessModes":[1,"ReadWriteMany"]}})", Unknown, std::nullopt,
           {{"capacity", "-"}, {"storageClass", "-"}, {"accessModes", "ReadWriteMany"}}},
      });
}

// Completion is judged before failure: 3 of 3 with two failed tries is ok, while 1 of 3 with two
// failed is an error whose reason carries the count. Short of both, an active pod makes a warning,
// and nothing at all is unknown.
TEST(Summary, Job) {
  // The target is 1 when completions is missing or ill-typed. The number 1.0 is a floating-point
  // value in JSON parsing, not an integer, so it does not count as one success and the cell reads
  // 0/1. The failed column is left out when there is no usable count.
  run("Job",
      {
          {"2 fehlgeschlagen", R"({"spec":{"completions":3},"status":{"succeeded":1,"failed":2}})", Error,
           "2 fehlgeschlagen", {{"completions", "1/3"}, {"failed", "2"}}},
          {"failed but complete", R"({"spec":{"completions":3},"status":{"succeeded":3,"failed":2}})", Ok,
           std::nullopt, {{"completions", "3/3"}, {"failed", "2"}}},
          {"running", R"({"spec":{"completions":3},"status":{"active":1}})", Warning, std::nullopt,
           {{"completions", "0/3"}}},
          {"nothing yet", R"({"spec":{"completions":3},"status":{}})", Unknown, std::nullopt,
           {{"completions", "0/3"}}},
          {"one completion by default", R"({"status":{"succeeded":1}})", Ok, std::nullopt, {{"completions", "1/1"}}},
          {"ill-typed counts", R"({"spec":{"completions":"3"},"status":{"succeeded":1.0,"failed":"2"}})", Unknown,
           std::nullopt, {{"completions", "0/1"}}},
      });
}

// The status depends on suspend alone: true is a warning, while false or a missing field is ok,
// even without a spec.
TEST(Summary, CronJob) {
  // Active is the length of the status list and falls back to 0. The last schedule time is copied
  // as it stands, and its column is left out when the object has none.
  run("CronJob",
      {
          {"running schedule",
           R"({"spec":{"schedule":"*/5 * * * *","suspend":false},
               "status":{"active":[{"name":"a"},{"name":"b"}],"lastScheduleTime":"2024-05-01T12:00:00Z"}})",
           Ok, std::nullopt,
           {{"schedule", "*/5 * * * *"}, {"suspend", "nein"}, {"active", "2"}, {"lastSchedule", "2024-05-01T12:00:00Z"}}},
          {"pausiert", R"({"spec":{"schedule":"@daily","suspend":true}})", Warning, "pausiert",
           {{"schedule", "@daily"}, {"suspend", "ja"}, {"active", "0"}}},
          {"no spec", R"({})", Ok, std::nullopt, {{"schedule", "-"}, {"suspend", "nein"}, {"active", "0"}}},
      });
}

// For kinds without rules of their own an Available or Ready condition decides: True is ok, False
// an error, anything else, a missing status included, a warning. Its reason is kept unless the
// condition is True. Progressing is passed over even when it comes first.
TEST(Summary, GenericRule) {
  // An ok condition outweighs the counts, so 2/3 stays ok. The ready cell is built from status,
  // not from spec.replicas, which is why the first case has none. A missing readyReplicas counts
  // as 0, giving 0/1.
  run("Deployment",
      {
          {"zero replicas", R"({"spec":{"replicas":0},"status":{"conditions":[{"type":"Available","status":"True"}]}})",
           Ok, std::nullopt, {}},
          {"unavailable",
           R"({"status":{"replicas":3,"readyReplicas":1,"conditions":[
               {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"},
               {"type":"Available","status":"False","reason":"MinimumReplicasUnavailable"}]}})",
           Error, "MinimumReplicasUnavailable", {{"ready", "1/3"}}},
          {"available carries no reason",
           R"({"status":{"replicas":2,"readyReplicas":2,"conditions":[
               {"type":"Available","status":"True","reason":"MinimumReplicasAvailable"}]}})",
           Ok, std::nullopt, {{"ready", "2/2"}}},
          {"available but below desired stays ok",
           R"({"status":{"replicas":3,"readyReplicas":2,"conditions":[{"type":"Available","status":"True"}]}})",
           Ok, std::nullopt, {{"ready", "2/3"}}},
          {"odd condition status",
           R"({"status":{"conditions":[{"type":"Ready","status":"Unknown","reason":"Probing"}]}})", Warning,
           "Probing", {}},
          {"condition without status keeps its reason",
           R"({"status":{"conditions":[{"type":"Ready","reason":"NoStatus"}],"replicas":1}})", Warning, "NoStatus",
           {{"ready", "0/1"}}},
      });
  // Without a condition the counts can only lower the status: fewer ready than wanted is a
  // warning, but 3 of 3 stays unknown, since no condition has confirmed it.
  run("ReplicaSet", {
                        {"2 of 3", R"({"status":{"replicas":3,"readyReplicas":2}})", Warning, std::nullopt,
                         {{"ready", "2/3"}}},
                        {"3 of 3", R"({"status":{"replicas":3,"readyReplicas":3}})", Unknown, std::nullopt,
                         {{"ready", "3/3"}}},
                        {"none ready", R"({"status":{"replicas":2}})", Warning, std::nullopt, {{"ready", "0/2"}}},
                    });
  // desiredNumberScheduled and numberReady step in where replicas and readyReplicas are missing,
  // each on its own. In the second case the total comes from replicas and the ready count from
  // numberReady, hence 4/5.
  run("DaemonSet", {
                       {"scheduled", R"({"status":{"desiredNumberScheduled":4,"numberReady":4}})", Unknown,
                        std::nullopt, {{"ready", "4/4"}}},
                       {"replicas first", R"({"status":{"replicas":5,"desiredNumberScheduled":4,"numberReady":4}})",
                        Warning, std::nullopt, {{"ready", "4/5"}}},
                   });
  // An unknown kind gets the same treatment. With no condition and no counts the row is unknown
  // and has no columns, also when status is a string.
  run("Widget", {
                    {"custom resource ready", R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", Ok,
                     std::nullopt, {}},
                    {"no status", R"({"spec":{}})", Unknown, std::nullopt, {}},
                    {"status not an object", R"({"status":"fine"})", Unknown, std::nullopt, {}},
                });
}

// Some names stand at two levels on purpose: rules and type appear in spec, where Ingress and
// Service read them, and at the top, where roles and secrets do.
TEST(Summary, IllTypedFieldsCountAsMissing) {
  // Every field the rules read, each with a type the rules do not take, gives
  // the row of an object without them.
  const char* odd = R"({"metadata":{"name":"x","labels":"a=b"},"spec":{"containers":{"a":1},"nodeName":1,
      "type":2,"clusterIP":[],"ports":{},"unschedulable":"true","rules":"r","ingressClassName":false,
      "storageClassName":3,"accessModes":"RWO","completions":"3","schedule":5,"suspend":"true"},
      "status":{"phase":1,"reason":{},"qosClass":[],"containerStatuses":{},"loadBalancer":[],"conditions":{},
      "allocatable":"big","nodeInfo":[],"capacity":"1Gi","succeeded":"1","failed":2.5,"active":true,
      "lastScheduleTime":0,"replicas":"3","readyReplicas":null,"desiredNumberScheduled":-1.5},
      "data":[],"binaryData":1,"stringData":"s","type":{},"rules":{},"roleRef":[],"subjects":{}})";
  for (const char* kind : {"Pod", "Service", "Node", "Ingress", "ConfigMap", "Secret", "ServiceAccount", "Role",
                           "ClusterRole", "RoleBinding", "ClusterRoleBinding", "Namespace", "PersistentVolumeClaim",
                           "Job", "CronJob", "StatefulSet"}) {
    SCOPED_TRACE(kind);
    // The expected row is computed from an object with just a name, so this test follows the
    // defaults of the kind and pins the equality, not the values; the tables above pin those.
    EXPECT_EQ(summarize_object(parse(odd), kind), summarize_object(parse(R"({"metadata":{"name":"x"}})"), kind));
  }
  // Numbers beyond a signed 64-bit integer count as missing too.
  EXPECT_EQ(summarize_object(parse(R"({"status":{"replicas":18446744073709551615}})"), "Deployment").columns,
            Cols{});
}

// Runs a full pod through the same path, where the snippets above hold just the fields under test.
TEST(Summary, RealisticPodFixture) {
  const ResourceRow row = summarize_object(parse(orvu_test::fixture("rows/pod_running.json")), "Pod");
  // The object's uid serves as the key although a namespace is there too.
  EXPECT_EQ(row.key, "5b3e7c1a-9f0d-4e0b-a7c2-2f4f7a1d9e10");
  EXPECT_EQ(row.namespace_, "shop");
  EXPECT_EQ(row.created_at, "2024-05-01T12:00:00Z");
  EXPECT_EQ(row.status, Ok);
  EXPECT_EQ(row.reason, std::nullopt);
  // Two of two containers are ready, so one restart does not disturb the ok status. The memory
  // sums are plain bytes: 335544320 is 320Mi and 805306368 is 768Mi. The map is compared whole, so
  // a container or a resource added to the fixture must be followed up here.
  EXPECT_EQ(row.columns, (Cols{{"ready", "2/2"},
                               {"restarts", "1"},
                               {"phase", "Running"},
                               {"node", "worker-3"},
                               {"qos", "Burstable"},
                               {"cpuRequest", "350"},
                               {"cpuLimit", "1000"},
                               {"memRequest", "335544320"},
                               {"memLimit", "805306368"}}));
}

}  // namespace
}  // namespace k8s_core
