// The watch task against the local test cluster (a real kube-apiserver):
// ORVU_TEST_CLUSTER names the directory that tests/cluster/up wrote. Without
// it the tests are skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include "support/test_cluster.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "k8s_core/watch_task.hpp"
#include "k8s_core_cluster/tcp_relay.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/log.hpp"

namespace k8s_core {
namespace {

namespace kube = platform::kube;
namespace rt = platform::runtime;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvu_test::cluster;
using orvu_test::shell;
using orvu_test::unique_name;

template <class T>
std::optional<T> wait_for(rt::Task<T> task, rt::Duration d) {
  auto r = rt::block_on(rt::executor(), rt::timeout(d, std::move(task)));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

kube::Client make_client(kube::ClientConfig cfg) {
  auto c = kube::Client::create(rt::executor(), std::move(cfg));
  if (!c) throw std::runtime_error(c.error().describe());
  return *c;
}

// The same client configuration, reaching the server through a relay.
kube::ClientConfig via(kube::ClientConfig cfg, int port) {
  cfg.server = "https://127.0.0.1:" + std::to_string(port);
  return cfg;
}

// A Secret with `keys` data keys k1..kN; its row shows the count as "keys".
bj::value secret(const std::string& name, int keys) {
  bj::object data;
  for (int i = 1; i <= keys; ++i) data["k" + std::to_string(i)] = "MQ==";
  return bj::object{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", bj::object{{"name", name}}},
                    {"data", data}};
}
bj::value podtemplate(const std::string& name) {
  bj::object container{{"name", "c"}, {"image", "i"}};
  bj::object spec{{"containers", bj::array{container}}};
  return bj::object{{"apiVersion", "v1"},
                    {"kind", "PodTemplate"},
                    {"metadata", bj::object{{"name", name}}},
                    {"template", bj::object{{"spec", spec}}}};
}

// Objects of one namespace, written as admin.
struct Objects {
  kube::Client client;
  kube::ResourceRef ref;

  void create(bj::value obj) {
    kube::WriteOptions o;
    auto r = rt::block_on(rt::executor(), client.create(ref, std::move(obj), o));
    ASSERT_TRUE(r) << r.error().describe();
  }
  void add_key(const std::string& name, const std::string& key) {
    kube::WriteOptions o;
    bj::value patch = bj::object{{"data", bj::object{{key, "MQ=="}}}};
    auto r = rt::block_on(rt::executor(), client.patch(ref, name, kube::PatchType::Merge, std::move(patch), o));
    ASSERT_TRUE(r) << r.error().describe();
  }
  void remove(const std::string& name) {
    kube::DeleteOptions o;
    auto r = rt::block_on(rt::executor(), client.remove(ref, name, o));
    ASSERT_TRUE(r) << r.error().describe();
  }
};

// A running watch task with the hub's side of its channels.
struct Watch {
  StoreReader store;
  rt::broadcast::Receiver<RowBatch> rows;
  rt::watch::Receiver<SubStatus> status;
  rt::CancellationToken cancel;
  rt::JoinHandle<void> task;
  std::map<std::string, std::string> names;  // row key -> name, from applied rows

  Watch(kube::Client client, const std::string& ns, ResolvedKind kind, std::chrono::milliseconds flush = kFlushInterval) {
    auto [writer, reader] = make_store();
    auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(kRowBatchCapacity);
    auto [status_tx, status_rx] = rt::watch::channel<SubStatus>(SubStatus::loading());
    store = reader;
    rows = std::move(rows_rx);
    status = std::move(status_rx);
    WatchTaskInputs in(std::move(client));
    in.key = SubscriptionKey{"test", Gvk{kind.group, kind.version, kind.kind}, Scope::in(ns)};
    in.resource = resource_ref(kind, in.key.scope);
    in.kind = std::move(kind);
    in.store = std::move(writer);
    in.rows = std::move(rows_tx);
    in.status = std::make_shared<rt::watch::Sender<SubStatus>>(std::move(status_tx));
    in.cancel = cancel;
    in.random01 = [] { return 0.0; };
    in.flush_interval = flush;
    task = rt::spawn(watch_task(std::move(in)), "watch_task test");
  }
  ~Watch() {
    cancel.cancel();
    task.abort();
    (void)task.wait();
  }

  // The next batch as text: "R" for reset, "A:name=value" per applied row,
  // "D:name" per deleted key; "timeout" or "closed" otherwise.
  std::string next_batch(rt::Duration d = 10s) {
    auto r = wait_for(rows.recv(), d);
    if (!r) return "timeout";
    if (!*r) return r->error().is_lagged() ? "lagged" : "closed";
    std::string s;
    std::string previous_key;
    for (const auto& e : (**r)->events()) {
      if (!s.empty()) s += " ";
      if (auto* a = std::get_if<RowApplied>(&e)) {
        names[a->row.key] = a->row.name;
        EXPECT_LT(previous_key, a->row.key) << "keys ascend";
        previous_key = a->row.key;
        EXPECT_TRUE(a->row.namespace_.has_value());
        EXPECT_TRUE(a->row.created_at.has_value());
        auto v = a->row.columns.find("keys");
        s += "A:" + a->row.name + (v != a->row.columns.end() ? "#" + v->second : "");
      } else if (auto* d = std::get_if<RowDeleted>(&e)) {
        EXPECT_LT(previous_key, d->key) << "keys ascend";
        previous_key = d->key;
        s += "D:" + (names.count(d->key) ? names[d->key] : d->key);
      } else {
        s += "R";
      }
    }
    return s;
  }
  // The next batches joined by blanks, until every name appears in them: on
  // a loaded machine a flush may fall between a reset and the listed rows.
  std::string batches_naming(std::initializer_list<std::string_view> wanted) {
    std::string s = next_batch();
    auto complete = [&] {
      for (auto n : wanted)
        if (s.find(n) == std::string::npos) return false;
      return true;
    };
    while (!complete()) {
      auto more = next_batch(5s);
      if (more == "timeout" || more == "closed") break;
      s += " " + more;
    }
    return s;
  }
  // The next status change, as its log form.
  std::string next_status(rt::Duration d = 15s) {
    auto r = wait_for(status.changed(), d);
    if (!r) return "timeout";
    if (!*r) return "closed";
    return log_form(**r);
  }
  // Status changes until `want` (a prefix of the log form) or a time-out.
  std::vector<std::string> statuses_until(const std::string& want, rt::Duration d = 30s) {
    std::vector<std::string> seen;
    auto end = rt::Clock::now() + d;
    while (rt::Clock::now() < end) {
      auto s = next_status(end - rt::Clock::now());
      seen.push_back(s);
      if (s.rfind(want, 0) == 0 || s == "timeout" || s == "closed") break;
    }
    return seen;
  }
  std::set<std::string> stored_names() const {
    std::set<std::string> out;
    for (const auto& p : store.snapshot()) out.insert(std::string(p->at("metadata").at("name").as_string()));
    return out;
  }
};

const ResolvedKind kConfigMaps{"", "v1", "v1", "ConfigMap", "configmaps", true};
// Secrets: a new namespace holds none of its own (unlike ConfigMaps, where
// the root CA bundle appears in every namespace).
const ResolvedKind kSecrets{"", "v1", "v1", "Secret", "secrets", true};
const ResolvedKind kPodTemplates{"", "v1", "v1", "PodTemplate", "podtemplates", true};

struct Namespace {
  std::string name;
  explicit Namespace(const std::string& prefix) : name(unique_name(prefix)) {
    cluster()->kubectl("create namespace " + name);
  }
  // Whether the removal goes through is no concern of the test.
  ~Namespace() { (void)cluster()->try_kubectl("delete namespace --wait=false " + name); }
};

TEST(WatchTaskCluster, InitialListThenChangesAsBatches) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  Objects cms{admin, {"", "v1", "secrets", ns.name}};
  for (auto n : {"b", "c", "a"}) cms.create(secret(n, 1));

  platform::log::install(platform::log::parse_filter_lenient("off,k8s_core::subscription=debug"), false);
  testing::internal::CaptureStdout();
  // A long period, so that changes made right after a flush land in one batch.
  Watch w(admin, ns.name, kSecrets, 2500ms);
  EXPECT_EQ(w.status.borrow(), SubStatus::loading());
  EXPECT_EQ(w.next_status(), "Ready");
  std::string batch = w.next_batch();
  std::string log = testing::internal::GetCapturedStdout();
  platform::log::install(platform::log::parse_filter_lenient("off"), false);
  // The rows' keys are uids: their order is not the names' order, so the
  // names are compared as a set and the order of keys checked in next_batch.
  ASSERT_EQ(batch.substr(0, 2), "R ");
  std::set<std::string> applied;
  for (std::size_t i = 2; i < batch.size();) {
    auto sp = batch.find(' ', i);
    applied.insert(batch.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
    i = sp == std::string::npos ? batch.size() : sp + 1;
  }
  EXPECT_EQ(applied, (std::set<std::string>{"A:a#1", "A:b#1", "A:c#1"})) << batch;
  EXPECT_NE(log.find("initial list complete"), std::string::npos) << log;
  EXPECT_NE(log.find("count=3"), std::string::npos) << log;
  EXPECT_NE(log.find("key=test/core/v1/Secret @" + ns.name), std::string::npos) << log;
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"a", "b", "c"}));

  // Right after a flush: a new object, then two modifications of one object
  // and an object added and deleted, all within one period.
  cms.create(secret("d", 1));
  EXPECT_EQ(w.next_batch(), "A:d#1");
  cms.add_key("a", "k2");
  cms.add_key("a", "k3");
  cms.create(secret("e", 1));
  cms.remove("e");
  std::string coalesced = w.next_batch();
  // Only the later row of "a", and only the deletion of "e" (its key is new
  // to the watch, so it shows as the uid).
  EXPECT_NE(coalesced.find("A:a#3"), std::string::npos) << coalesced;
  EXPECT_EQ(coalesced.find("A:a#2"), std::string::npos) << coalesced;
  EXPECT_EQ(coalesced.find("A:e"), std::string::npos) << coalesced;
  EXPECT_EQ(std::count(coalesced.begin(), coalesced.end(), ' '), 1) << coalesced;
  EXPECT_NE(coalesced.find("D:"), std::string::npos) << coalesced;
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"a", "b", "c", "d"}));

  cms.remove("b");
  EXPECT_EQ(w.next_batch(), "D:b");
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(w.status.borrow(), SubStatus::ready());
}

TEST(WatchTaskCluster, CancellationFlushesWhatIsPending) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  Objects cms{admin, {"", "v1", "secrets", ns.name}};
  cms.create(secret("only", 1));
  // The first tick comes before the list; the next one would come much later.
  Watch w(admin, ns.name, kSecrets, 60s);
  EXPECT_EQ(w.next_status(), "Ready");
  // The completed list went out with its rows before the status read ready.
  EXPECT_EQ(w.next_batch(), "R A:only#1");
  // A change the task has handled (the store holds it) waits for the next
  // tick, a minute away; cancelling sends it.
  cms.create(secret("later", 1));
  auto end = rt::Clock::now() + 15s;
  while (!w.stored_names().contains("later") && rt::Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(w.stored_names().contains("later")) << "the watch did not see the change";
  auto early = w.rows.try_recv();
  EXPECT_TRUE(!early && early.error().is_empty()) << "published before the tick";
  w.cancel.cancel();
  EXPECT_EQ(w.next_batch(), "A:later#1");
  auto joined = rt::block_on(rt::executor(), w.task.join());
  EXPECT_TRUE(joined) << joined.error().describe();
  // The task ended: the broadcast has no sender left.
  EXPECT_EQ(w.next_batch(2s), "closed");
}

TEST(WatchTaskCluster, LimitedUserIsForbiddenAndTheTaskEnds) {
  REQUIRE_CLUSTER();
  auto limited = make_client(cluster()->config("limited"));
  Watch w(limited, "default", kConfigMaps);
  auto s = w.next_status();
  EXPECT_EQ(s.rfind("Forbidden(", 0), 0u) << s;
  EXPECT_NE(s.find("forbidden"), std::string::npos) << s;  // the server's message
  auto joined = wait_for(w.task.join(), 10s);
  ASSERT_TRUE(joined) << "the task did not end";
  EXPECT_EQ(w.store.size(), 0u);
  EXPECT_EQ(w.status.borrow().state, SubStatus::State::Forbidden);
}

TEST(WatchTaskCluster, RevokedAccessAfterACutEndsForbiddenWithTheStoreKept) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  Objects cms{admin, {"", "v1", "secrets", ns.name}};
  cms.create(secret("x", 1));
  cms.create(secret("y", 1));
  cluster()->kubectl("create role reader -n " + ns.name + " --verb=get,list,watch --resource=secrets");
  cluster()->kubectl("create rolebinding reader -n " + ns.name + " --role=reader --serviceaccount=" + ns.name + ":reader");
  std::string token = cluster()->token(ns.name, "reader");
  test_relay::Relay relay(cluster()->api_port());
  auto cfg = via(cluster()->config("limited"), relay.port());
  cfg.token = token;
  Watch w(make_client(cfg), ns.name, kSecrets);
  ASSERT_EQ(w.next_status(), "Ready");
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"x", "y"}));

  cluster()->kubectl("delete rolebinding reader -n " + ns.name);
  relay.pause();
  auto seen = w.statuses_until("Degraded(");
  ASSERT_EQ(seen.back().rfind("Degraded(", 0), 0u) << ::testing::PrintToString(seen);
  relay.resume();
  seen = w.statuses_until("Forbidden(");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().rfind("Forbidden(", 0), 0u) << ::testing::PrintToString(seen);
  auto joined = wait_for(w.task.join(), 10s);
  ASSERT_TRUE(joined) << "the task did not end";
  EXPECT_EQ(w.status.borrow().state, SubStatus::State::Forbidden);
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"x", "y"}));
}

TEST(WatchTaskCluster, CutAndCompactionForceARelistThatKeepsOldObjectsUntilDone) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  // A kind without watch cache: a watch from a compacted version fails at once.
  ASSERT_EQ(cluster()->vars.at("CLUSTER_UNCACHED_KIND"), "podtemplates");
  Objects pts{admin, {"", "v1", "podtemplates", ns.name}};
  pts.create(podtemplate("p1"));
  pts.create(podtemplate("p2"));
  test_relay::Relay relay(cluster()->api_port());
  Watch w(make_client(via(cluster()->config("admin"), relay.port())), ns.name, kPodTemplates);
  ASSERT_EQ(w.next_status(), "Ready");
  const std::string listed = w.batches_naming({"A:p1", "A:p2"});
  ASSERT_TRUE(listed == "R A:p1 A:p2" || listed == "R A:p2 A:p1") << listed;

  relay.pause();
  auto degraded = w.next_status();
  EXPECT_EQ(degraded.rfind("Degraded(", 0), 0u) << degraded;
  // While the watch is cut: one object goes, one comes, and the history is
  // compacted, so the watch cannot resume where it stopped.
  pts.remove("p1");
  pts.create(podtemplate("p3"));
  shell((fs::path(ORVU_SOURCE_DIR) / "tests/cluster/compact").string() + " " + cluster()->dir.string());
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"p1", "p2"}));
  relay.resume();

  // Until the new list completes the store shows the old objects.
  std::set<std::set<std::string>> contents;
  std::vector<std::string> seen;
  auto end = rt::Clock::now() + 30s;
  while (rt::Clock::now() < end) {
    auto names = w.stored_names();
    contents.insert(names);
    if (w.status.has_changed()) {
      seen.push_back(w.next_status());
      if (seen.back() == "Ready") break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "Ready") << ::testing::PrintToString(seen);
  for (const auto& c : contents)
    EXPECT_TRUE(c == (std::set<std::string>{"p1", "p2"}) || c == (std::set<std::string>{"p2", "p3"}))
        << ::testing::PrintToString(c);
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"p2", "p3"}));
  // The re-list went out as one batch when it completed: the reset and every
  // listed row together, so a view never shows the rows emptied meanwhile.
  // A batch of the earlier changes may still wait in the receiver when the
  // machine is slow: it comes first, without a reset.
  std::string batch = w.next_batch();
  while (!batch.starts_with("R") && batch != "timeout" && batch != "closed") batch = w.next_batch();
  EXPECT_TRUE(batch == "R A:p2 A:p3" || batch == "R A:p3 A:p2") << batch;
}


void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(WatchTaskCluster, CutIsDegradedUntilTheResumedWatchDeliversAgain) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  Objects secrets{admin, {"", "v1", "secrets", ns.name}};
  secrets.create(secret("before", 1));
  test_relay::Relay relay(cluster()->api_port());
  Watch w(make_client(via(cluster()->config("admin"), relay.port())), ns.name, kSecrets);
  ASSERT_EQ(w.next_status(), "Ready");
  ASSERT_EQ(w.batches_naming({"A:before#1"}), "R A:before#1");

  relay.pause();
  auto degraded = w.next_status();
  ASSERT_EQ(degraded.rfind("Degraded(", 0), 0u) << degraded;
  relay.resume();
  // The watch resumes from its last version, without a list (so no reset and
  // no Loading): its first change shows it live again.
  secrets.create(secret("after", 1));
  auto seen = w.statuses_until("Ready", 30s);
  EXPECT_EQ(seen.back(), "Ready") << ::testing::PrintToString(seen);
  for (const auto& s : seen) EXPECT_NE(s, "Loading") << ::testing::PrintToString(seen);
  EXPECT_EQ(w.next_batch(), "A:after#1");
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"after", "before"}));
}

TEST(WatchTaskCluster, ExpiredTokenFileIsDegradedUntilRenewedAndRelisted) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-watch");
  auto admin = make_client(cluster()->config("admin"));
  Objects pts{admin, {"", "v1", "podtemplates", ns.name}};
  pts.create(podtemplate("p1"));
  cluster()->kubectl("create role reader -n " + ns.name + " --verb=get,list,watch --resource=podtemplates");
  cluster()->kubectl("create rolebinding reader -n " + ns.name + " --role=reader --serviceaccount=" + ns.name + ":renew");
  const fs::path token_file = fs::temp_directory_path() / (unique_name("orvu-watch-token") + ".txt");
  write_file(token_file, cluster()->token(ns.name, "renew"));
  test_relay::Relay relay(cluster()->api_port());
  auto cfg = via(cluster()->config("limited"), relay.port());
  cfg.token.reset();
  cfg.token_file = token_file.string();
  Watch w(make_client(cfg), ns.name, kPodTemplates);
  ASSERT_EQ(w.next_status(), "Ready");

  // The account goes, so its token is refused (401) when the watch starts anew.
  // The server keeps a successful token check for 10 s; the cut comes later.
  cluster()->kubectl("delete serviceaccount renew -n " + ns.name);
  std::this_thread::sleep_for(11s);
  relay.pause();
  relay.resume();
  auto seen = w.statuses_until("Degraded(Anmeldung abgelaufen, wird erneuert (");
  ASSERT_EQ(seen.back().rfind("Degraded(Anmeldung abgelaufen, wird erneuert (", 0), 0u)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back().back(), ')');
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"p1"}));

  // A fresh token; history compacted, so the next attempt lists anew.
  write_file(token_file, cluster()->token(ns.name, "renew"));
  pts.create(podtemplate("p2"));
  shell((fs::path(ORVU_SOURCE_DIR) / "tests/cluster/compact").string() + " " + cluster()->dir.string());
  seen = w.statuses_until("Ready", 60s);
  EXPECT_EQ(seen.back(), "Ready") << ::testing::PrintToString(seen);
  EXPECT_EQ(w.stored_names(), (std::set<std::string>{"p1", "p2"}));
  fs::remove(token_file);
}

// The tasks and connections of the process-wide runtime end before the
// process does.
class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
const auto* const kRuntimeShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
}  // namespace k8s_core
