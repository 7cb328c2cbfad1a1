// The context metadata commands in process: a real shell page and the
// dispatcher over the commands' rows, a private home with a real kubeconfig,
// and contexts.json read from and written to disk. Saves are counted by the
// renames onto contexts.json that the kernel reports, so a save that did not
// happen cannot hide behind unchanged bytes.
#include "k8s_app/context_meta_commands.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "k8s_app/context_commands.hpp"
#include "k8s_app/dispatcher.hpp"
#include "k8s_app/shell_page.hpp"
#include "k8s_core/context_store.hpp"
#include "orvu_transport/error_text.hpp"
#include "support/config_env.hpp"

namespace k8s_app {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace k8s_app::testing;
using orvu_test::EnvVar;
using orvu_test::slurp;
using orvu_test::spit;
using orvu_test::TempConfig;

// A context id that no kubeconfig defines; documents give it an entry, as a
// context the user removed from his files would have.
constexpr std::string_view kGone = "0123456789abcdef0123456789abcdef";

// Counts the renames onto contexts.json in one directory: one per finished
// save, since every save ends by renaming its temporary file over the file.
// The kernel folds an event into an identical one still unread, so the
// closing of the temporary file is watched too: it stands between two
// renames and keeps them apart.
class SaveCounter {
 public:
  // The directory must exist already, or adding the watch fails. Non-blocking reads are what lets
  // take() end: with an empty queue read returns -1 instead of waiting for the next event.
  explicit SaveCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }
  ~SaveCounter() { ::close(fd_); }
  // The descriptor has one owner; a copy would close it a second time.
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // Saves since the last call. The kernel queues the event inside rename, so
  // every save of a finished command is already there.
  int take() {
    int saves = 0;
    // The events are read in place through a cast, so the buffer needs the alignment of
    // inotify_event. The kernel hands out whole events, so no remainder has to be carried over to
    // the next read.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // The closing of the temporary file arrives here as well, but only the move onto
        // contexts.json counts. The name is padded with zero bytes, and building the view from the
        // pointer stops at the first of them.
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string_view(ev->name) == "contexts.json") ++saves;
        // Events differ in length: len is the size of the name field with its padding, and that
        // field follows the fixed part.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return saves;
  }

 private:
  int fd_;
};

// The ids of the three contexts of the kubeconfig, by the names the tests use.
struct Ids {
  // The ids are made from the path of the kubeconfig and the context's name. The path lies in the
  // private home, so they are computed for each Surface and handed to the function that writes the
  // document.
  std::string a, b, c;
  std::string gone{kGone};
};

// One private home with ~/.kube/config holding the contexts alpha (A), beta
// (B) and gamma (C), contexts.json as the case writes it, the store opened
// as the launch opens it, and the commands reached through the dispatcher.
class Surface {
 public:
  // The order of the steps counts: the kubeconfig and the document are on disk before the store is
  // opened, and the save counter starts last. Without a document function no contexts.json exists
  // at the start, which the cases on the first write rely on.
  explicit Surface(const std::function<bj::object(const Ids&)>& document = {}) {
    spit(kubeconfig, R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://127.0.0.1:6443
users:
- name: u
  user:
    token: t
contexts:
- name: alpha
  context: {cluster: c, user: u}
- name: beta
  context: {cluster: c, user: u}
- name: gamma
  context: {cluster: c, user: u, namespace: apps}
)");
    ids.a = k8s_core::context_id(kubeconfig, "alpha");
    ids.b = k8s_core::context_id(kubeconfig, "beta");
    ids.c = k8s_core::context_id(kubeconfig, "gamma");
    fs::create_directories(dir);
    if (document) spit(file, bj::serialize(bj::object{{"contexts", document(ids)}}));
    auto store = k8s_core::open_context_store(file);
    EXPECT_TRUE(store.has_value());
    state = std::make_shared<k8s_core::AppState>(std::move(*store));
    p.shell.manage(state);
    auto t = std::make_shared<CommandTable>();
    add_context_commands(*t);
    add_context_meta_commands(*t);
    // Errors become text in the language the catalogue has at the time of the failure, which is
    // why the fixture fixes that language.
    d = std::make_unique<Dispatcher>(t, pool.get_executor(), [](const platform::Error& e) {
      return orvu_transport::error_text(e);
    });
    // Created last, so nothing the set-up does in the directory is counted.
    saves.emplace(dir);
  }
  // Waits for the pool's work to finish before the members are destroyed; a command still running
  // would otherwise reach a dispatcher, page or state that is gone.
  ~Surface() { pool.join(); }

  // Sends one command as the page would and returns its answer, found by the call's id. A command
  // must be answered exactly once, whether it succeeds or fails, so every call made through here
  // checks that too.
  Answer call(std::string command, const bj::object& args) {
    auto c = p.call(std::move(command), bj::serialize(args));
    EXPECT_TRUE(d->invoke_dispatch(c.inv));
    auto a = p.answer(c.id);
    EXPECT_EQ(a.count, 1);
    return a;
  }

  // The context's entry in the list the interface fetches after a change.
  bj::value listed(std::string_view id) {
    // Asks the list command instead of looking into the store, so the comparison covers what the
    // interface would get. An id that is not listed is a non-fatal failure and gives null.
    auto list = call("list_contexts", {});
    for (const auto& e : list.ok->at("contexts").as_array())
      if (e.at("id").as_string() == id) return e;
    ADD_FAILURE() << "not listed: " << id;
    return nullptr;
  }

  bool on_disk() const { return fs::exists(file); }
  // The context's metadata as contexts.json holds it.
  bj::value disk_meta(std::string_view id) const {
    // Read afresh from the file on each call, so the file has to exist. A context without an entry
    // gives null, which tells it from an entry whose fields are null.
    auto doc = bj::parse(slurp(file));
    const auto* m = doc.at("contexts").as_object().if_contains(id);
    return m ? *m : bj::value(nullptr);
  }

  TempConfig home;
  // A KUBECONFIG from the surrounding environment would lead the discovery to other files than the
  // one written here.
  EnvVar no_kubeconfig_env{"KUBECONFIG", std::nullopt};
  fs::path kubeconfig = home.home / ".kube" / "config";
  fs::path dir = home.base / "orvu" / "k8s";
  fs::path file = dir / "contexts.json";
  Ids ids;
  std::shared_ptr<k8s_core::AppState> state;
  std::optional<SaveCounter> saves;

 private:
  ShellPage p;
  boost::asio::thread_pool pool{1};
  // Declared after the page and the pool, so it is destroyed before both.
  std::unique_ptr<Dispatcher> d;
};

// Texts are compared in English; the catalogue's language is put back after.
class ContextMetaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = orvu_transport::CatalogLanguage::get();
    orvu_transport::CatalogLanguage::set(orvu_transport::Language::English);
  }
  // Runs after a fatal assertion as well, so a test that stops while the catalogue is German does
  // not pass that language on to the next one.
  void TearDown() override { orvu_transport::CatalogLanguage::set(before_); }

 private:
  orvu_transport::Language before_{};
};

// An entry with these two keys alone; the others come out with their defaults at the next save, as
// the test of undiscovered ids shows.
bj::object meta(bool pinned, std::uint32_t order) { return {{"pinned", pinned}, {"order", order}}; }

// ---- pinning -------------------------------------------------------------------

TEST_F(ContextMetaCommands, PinningPlacesANewlyPinnedContextBehindEveryPinnedEntry) {
  struct Step {
    char who;  // 'a', 'b' or 'c'
    bool pinned;
    std::uint32_t order;  // expected afterwards
  };
  struct Case {
    const char* name;
    std::function<bj::object(const Ids&)> document;
    std::vector<Step> steps;
  };
  // A new pin gets the highest order among the pinned entries plus one, counted in 32 bits. With
  // 0, 3 and an undiscovered 7 pinned that is 8, and the unpinned 100 is left out; with 4294967295
  // the sum wraps to 0. An entry that is pinned already keeps its number, so 5 stays 5 beside a 9.
  const Case cases[] = {
      {"nothing pinned: the first pin gets 0, the next 1", {}, {{'a', true, 0}, {'b', true, 1}}},
      {"orders 0 and 3 and an undiscovered 7; an unpinned 100 does not count",
       [](const Ids& i) {
         return bj::object{
             {i.a, meta(true, 0)}, {i.b, meta(true, 3)}, {i.gone, meta(true, 7)}, {i.c, meta(false, 100)}};
       },
       {{'c', true, 8}}},
      {"unpinning keeps the order, pinning again takes the highest plus one",
       [](const Ids& i) { return bj::object{{i.a, meta(true, 0)}, {i.b, meta(true, 3)}}; },
       {{'a', false, 0}, {'a', true, 4}}},
      {"pinning a pinned context keeps its order and still saves",
       [](const Ids& i) { return bj::object{{i.a, meta(true, 5)}, {i.b, meta(true, 9)}}; },
       {{'a', true, 5}}},
      {"the highest order wraps to 0",
       [](const Ids& i) { return bj::object{{i.gone, meta(true, 4294967295u)}}; },
       {{'a', true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(c.document);
    // The steps of a case run on one Surface, so the second step meets the state the first one
    // left: after a is unpinned with order 0, the highest pinned order is b's 3 and a comes back
    // with 4.
    for (const auto& step : c.steps) {
      const std::string& id = step.who == 'a' ? s.ids.a : step.who == 'b' ? s.ids.b : s.ids.c;
      auto r = s.call("set_context_pinned", {{"id", id}, {"pinned", step.pinned}});
      ASSERT_TRUE(r.ok) << *r.err;
      EXPECT_EQ(r.ok->at("pinned"), bj::value(step.pinned));
      EXPECT_EQ(r.ok->at("order"), bj::value(step.order));
      // One save per command, also when the flag had the requested value already.
      EXPECT_EQ(s.saves->take(), 1);
      EXPECT_EQ(s.disk_meta(id).at("pinned"), bj::value(step.pinned));
      EXPECT_EQ(s.disk_meta(id).at("order"), bj::value(step.order));
      EXPECT_EQ(*r.ok, s.listed(id));
    }
    // Entries of contexts that are gone stay in the document as they were.
    if (s.disk_meta(kGone) != nullptr) {
      EXPECT_TRUE(s.disk_meta(kGone).at("pinned").as_bool());
    }
  }
}

// ---- colour and display name -------------------------------------------------------

TEST_F(ContextMetaCommands, ColourIsCheckedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::optional<bj::value> color;  // nothing: the key is left out
    bj::value stored;                // the colour afterwards
    std::string error;               // the failure's text; empty when it succeeds
  };
  // The length is checked in bytes after an optional # and before the digits, so 00ff0 fails on
  // its length and gg0000 on its digits. The text with the accented e is six bytes long and passes
  // the first check; cut into pairs, the first two pairs each hold one byte of that letter, which
  // is no hexadecimal digit. Its literal is written in two parts because a hex escape takes every
  // hex digit after it and would swallow bcd.
  const Case cases[] = {
      {"upper case with #", bj::value("#ABCDEF"), bj::value("#abcdef"), ""},
      {"without #", bj::value("00ff00"), bj::value("#00ff00"), ""},
      {"five digits", bj::value("#00ff0"), bj::value("#010203"),
       "The metadata is corrupted: Farbe erwartet #rrggbb, war #00ff0"},
      {"empty text", bj::value(""), bj::value("#010203"), "The metadata is corrupted: Farbe erwartet #rrggbb, war "},
      {"not hexadecimal", bj::value("#gg0000"), bj::value("#010203"),
       "The metadata is corrupted: invalid digit found in string"},
      {"six bytes with a character split between pairs", bj::value("a\xC3\xA9" "bcd"), bj::value("#010203"),
       "The metadata is corrupted: invalid digit found in string"},
      {"a number is no colour text", bj::value(5), bj::value("#010203"),
       "invalid args `color` for command `set_context_color`: invalid type: integer `5`, expected a string"},
      {"null clears", bj::value(nullptr), bj::value(nullptr), ""},
      {"a missing key clears", std::nullopt, bj::value(nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeded colour differs from every value set below, so a rejected call that wiped or
    // replaced it would show.
    Surface s([](const Ids& i) { return bj::object{{i.a, {{"color", "#010203"}}}}; });
    const std::string before = slurp(s.file);
    bj::object args{{"id", s.ids.a}};
    if (c.color) args["color"] = *c.color;
    auto r = s.call("set_context_color", args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << *r.err;
      EXPECT_EQ(r.ok->at("color"), c.stored);
      EXPECT_EQ(s.saves->take(), 1);
      EXPECT_EQ(s.disk_meta(s.ids.a).at("color"), c.stored);
    } else {
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(s.saves->take(), 0);
      EXPECT_EQ(slurp(s.file), before);
    }
    // Checked after success and failure alike: it shows that a refused value did not stay behind
    // in memory either.
    EXPECT_EQ(s.listed(s.ids.a).at("color"), c.stored);
  }
}

TEST_F(ContextMetaCommands, DisplayNameIsStoredVerbatimUnlessOnlyWhiteSpace) {
  struct Case {
    const char* name;
    std::optional<bj::value> display_name;
    bj::value stored;
  };
  // White space is meant in the Unicode sense: U+00A0 and U+3000 count, while U+200B does not and
  // is kept as a name. The check decides between null and the text as given; nothing is trimmed,
  // so the blanks around Prod eu survive.
  const Case cases[] = {
      {"surrounding blanks are kept", bj::value("  Prod eu "), bj::value("  Prod eu ")},
      {"blanks only", bj::value("   "), bj::value(nullptr)},
      {"tab, line break, no-break and ideographic space", bj::value("\t\n\xC2\xA0\xE3\x80\x80"), bj::value(nullptr)},
      {"a zero width space is no white space", bj::value("\xE2\x80\x8B"), bj::value("\xE2\x80\x8B")},
      {"empty text", bj::value(""), bj::value(nullptr)},
      {"null", bj::value(nullptr), bj::value(nullptr)},
      {"missing key", std::nullopt, bj::value(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s([](const Ids& i) { return bj::object{{i.b, {{"displayName", "Old"}}}}; });
    bj::object args{{"id", s.ids.b}};
    if (c.display_name) args["displayName"] = *c.display_name;
    auto r = s.call("set_context_display_name", args);
    ASSERT_TRUE(r.ok) << *r.err;
    EXPECT_EQ(r.ok->at("displayName"), c.stored);
    EXPECT_EQ(s.saves->take(), 1);
    EXPECT_EQ(s.disk_meta(s.ids.b).at("displayName"), c.stored);
    EXPECT_EQ(*r.ok, s.listed(s.ids.b));
  }
}

// ---- production, tunnel, Prometheus -----------------------------------------------------

const bj::value kDefaultQueries = bj::parse(R"json({
  "podCpu": "sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!=\"\", pod!=\"\"}[2m])) * 1000",
  "podMemory": "sum by (namespace, pod) (container_memory_working_set_bytes{container!=\"\", pod!=\"\"})",
  "nodeCpu": "sum by (node) (rate(container_cpu_usage_seconds_total{id=\"/\"}[2m])) * 1000",
  "nodeMemory": "sum by (node) (container_memory_working_set_bytes{id=\"/\"})",
  "podNetRx": "sum by (namespace, pod) (rate(container_network_receive_bytes_total[2m]))",
  "podNetTx": "sum by (namespace, pod) (rate(container_network_transmit_bytes_total[2m]))",
  "nodeNetRx": "sum by (node) (rate(container_network_receive_bytes_total{id=\"/\"}[2m]))",
  "nodeNetTx": "sum by (node) (rate(container_network_transmit_bytes_total{id=\"/\"}[2m]))",
  "podFsUsed": "sum by (namespace, pod) (container_fs_usage_bytes{container!=\"\"})",
  "nodeFsUsed": "sum by (node) (node_filesystem_size_bytes{mountpoint=\"/\"}      - node_filesystem_avail_bytes{mountpoint=\"/\"})"
})json");

// Builds the whole expected value: the ten default queries with the overrides put over them key by
// key. The defaults are copied first, so the shared constant stays as it is. Boost.JSON compares
// objects without regard to key order, so it does not matter that the queries are added last.
bj::value with_queries(bj::value prometheus, const bj::object& overrides) {
  auto q = kDefaultQueries.as_object();
  for (const auto& kv : overrides) q[kv.key()] = kv.value();
  prometheus.as_object()["queries"] = std::move(q);
  return prometheus;
}

TEST_F(ContextMetaCommands, ProductionTunnelAndPrometheusReplaceTheirWholeField) {
  struct Case {
    const char* name;
    const char* command;
    const char* key;                  // the argument key and the entry's key
    std::optional<bj::value> value;   // nothing: the key is left out
    bj::value stored;                 // the field afterwards (on an error: as before)
    std::string error_start;          // empty when it succeeds
  };
  // Each optional field here differs from its default: port 2222 against 22, 30 seconds against
  // null, one jump against none. A command that merged the new value into the old one instead of
  // replacing it would leave one of these behind.
  const bj::value old_tunnel = bj::parse(
      R"({"host":"old","port":2222,"user":"o","identityFile":"/k/old","keepaliveSeconds":30,
          "jumps":[{"host":"j","port":22,"user":"ju","identityFile":null}]})");
  const bj::value old_prometheus = with_queries(
      bj::parse(R"({"url":"http://old:9090","throughTunnel":false,"tunnel":null,"usesToken":true})"), {});
  // Once queries are given, podCpu, podMemory, nodeCpu and nodeMemory are required; an empty text
  // counts as given, and the remaining ones are filled from the defaults. A port of 70000 is
  // refused while the arguments are read, so the stored tunnel stays.
  const Case cases[] = {
      {"production on", "set_context_production", "isProduction", bj::value(true), bj::value(true), ""},
      {"production off", "set_context_production", "isProduction", bj::value(false), bj::value(false), ""},
      {"production needs a boolean", "set_context_production", "isProduction", bj::value("yes"), bj::value(false),
       "invalid args `isProduction` for command `set_context_production`: "},
      {"production is required", "set_context_production", "isProduction", std::nullopt, bj::value(false),
       "invalid args `isProduction` for command `set_context_production`: command set_context_production missing "
       "required key isProduction"},
      {"a tunnel with host and user only takes the defaults", "set_context_tunnel", "tunnel",
       bj::parse(R"({"host":"bastion","user":"me"})"),
       bj::parse(R"({"host":"bastion","port":22,"user":"me","identityFile":null,"keepaliveSeconds":null,"jumps":[]})"),
       ""},
      {"a full tunnel, unknown keys ignored", "set_context_tunnel", "tunnel",
       bj::parse(R"({"host":"b2","port":2200,"user":"ops","identityFile":"/home/ops/.ssh/id","keepaliveSeconds":15,
                     "jumps":[{"host":"hop","user":"h"}],"extra":1})"),
       bj::parse(R"({"host":"b2","port":2200,"user":"ops","identityFile":"/home/ops/.ssh/id","keepaliveSeconds":15,
                     "jumps":[{"host":"hop","port":22,"user":"h","identityFile":null}]})"),
       ""},
      {"a tunnel without user", "set_context_tunnel", "tunnel", bj::parse(R"({"host":"bastion"})"), old_tunnel,
       "invalid args `tunnel` for command `set_context_tunnel`: "},
      {"a jump without host", "set_context_tunnel", "tunnel",
       bj::parse(R"({"host":"bastion","user":"me","jumps":[{"user":"x"}]})"), old_tunnel,
       "invalid args `tunnel` for command `set_context_tunnel`: "},
      {"a port beyond 65535", "set_context_tunnel", "tunnel",
       bj::parse(R"({"host":"bastion","user":"me","port":70000})"), old_tunnel,
       "invalid args `tunnel` for command `set_context_tunnel`: "},
      {"null clears the tunnel", "set_context_tunnel", "tunnel", bj::value(nullptr), bj::value(nullptr), ""},
      {"a missing tunnel clears it", "set_context_tunnel", "tunnel", std::nullopt, bj::value(nullptr), ""},
      {"Prometheus with a url only takes every default", "set_context_prometheus", "prometheus",
       bj::parse(R"({"url":"http://prometheus.monitoring:9090"})"),
       with_queries(bj::parse(R"({"url":"http://prometheus.monitoring:9090","throughTunnel":true,"tunnel":null,
                                  "usesToken":false})"),
                    {}),
       ""},
      {"Prometheus with its own tunnel, a token and the four required queries", "set_context_prometheus",
       "prometheus",
       bj::parse(R"({"url":"http://127.0.0.1:9090","throughTunnel":false,"usesToken":true,
                     "tunnel":{"host":"mon","user":"m"},
                     "queries":{"podCpu":"a","podMemory":"b","nodeCpu":"c","nodeMemory":"","podFsUsed":"f"}})"),
       with_queries(bj::parse(R"({"url":"http://127.0.0.1:9090","throughTunnel":false,
                                  "tunnel":{"host":"mon","port":22,"user":"m","identityFile":null,
                                            "keepaliveSeconds":null,"jumps":[]},"usesToken":true})"),
                    {{"podCpu", "a"}, {"podMemory", "b"}, {"nodeCpu", "c"}, {"nodeMemory", ""}, {"podFsUsed", "f"}}),
       ""},
      {"Prometheus queries without nodeMemory", "set_context_prometheus", "prometheus",
       bj::parse(R"({"url":"http://p:9090","queries":{"podCpu":"a","podMemory":"b","nodeCpu":"c"}})"), old_prometheus,
       "invalid args `prometheus` for command `set_context_prometheus`: "},
      {"Prometheus without url", "set_context_prometheus", "prometheus", bj::parse(R"({"usesToken":true})"),
       old_prometheus, "invalid args `prometheus` for command `set_context_prometheus`: "},
      {"null clears Prometheus", "set_context_prometheus", "prometheus", bj::value(nullptr), bj::value(nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gamma is the context with a namespace in the kubeconfig, which the answer has to carry; the
    // icon reveals a command that touches more than its own field.
    Surface s([&](const Ids& i) {
      return bj::object{{i.c, {{"tunnel", old_tunnel}, {"prometheus", old_prometheus}, {"icon", "star"}}}};
    });
    {
      // The store is shared with the commands on the pool thread, so it is changed under its
      // mutex. The status shows that an answer combines the saved metadata with the live state of
      // the context.
      std::lock_guard lock(s.state->store_mutex);
      k8s_core::set_context_status(s.state->store, s.ids.c, k8s_core::ConnectionStatus::Connected);
    }
    const std::string before = slurp(s.file);
    bj::object args{{"id", s.ids.c}};
    if (c.value) args[c.key] = *c.value;
    auto r = s.call(c.command, args);
    if (c.error_start.empty()) {
      ASSERT_TRUE(r.ok) << *r.err;
      EXPECT_EQ(r.ok->at(c.key), c.stored);
      // The rest of the entry: the kubeconfig fields, untouched metadata and
      // the current status.
      EXPECT_EQ(r.ok->at("contextName"), bj::value("gamma"));
      EXPECT_EQ(r.ok->at("defaultNamespace"), bj::value("apps"));
      EXPECT_EQ(r.ok->at("icon"), bj::value("star"));
      EXPECT_EQ(r.ok->at("status"), bj::value("connected"));
      EXPECT_EQ(*r.ok, s.listed(s.ids.c));
      EXPECT_EQ(s.saves->take(), 1);
      EXPECT_EQ(s.disk_meta(s.ids.c).at(c.key), c.stored);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->starts_with(c.error_start)) << *r.err;
      // Texts ending in a colon and a blank are prefixes, and a cause has to follow. The missing
      // isProduction key is given with its full text, so there nothing more is asked for.
      if (c.error_start.ends_with(": ")) {
        EXPECT_GT(r.err->size(), c.error_start.size()) << "the cause is named";
      }
      EXPECT_EQ(s.saves->take(), 0);
      EXPECT_EQ(slurp(s.file), before);
      EXPECT_EQ(s.listed(s.ids.c).at(c.key), c.stored);
    }
  }
}

// ---- unknown contexts ---------------------------------------------------------------

TEST_F(ContextMetaCommands, AnIdThatIsNotDiscoveredChangesNothing) {
  struct Call {
    const char* command;
    bj::object args;  // without the id
  };
  const Call calls[] = {
      {"set_context_pinned", {{"pinned", true}}},
      {"set_context_production", {{"isProduction", true}}},
      {"set_context_color", {{"color", "#123456"}}},
      {"set_context_display_name", {{"displayName", "x"}}},
      {"set_context_tunnel", {{"tunnel", {{"host", "h"}, {"user", "u"}}}}},
      {"set_context_prometheus", {{"prometheus", {{"url", "http://p:9090"}}}}},
  };
  // An entry in the document does not make a context known; nor does a
  // near miss of a real id.
  Surface s([](const Ids& i) { return bj::object{{i.gone, meta(true, 2)}}; });
  const std::string before = slurp(s.file);
  // Ids are matched whole: beside the undiscovered one stand a real id without its first
  // character, a context's name in capitals and a real id with a blank at its end. With six
  // commands this makes 24 refusals, and the single count after the loops covers them all.
  for (const std::string& id : std::vector<std::string>{std::string(kGone), s.ids.a.substr(1), "ALPHA", s.ids.a + " "}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.command) + " " + id);
      auto args = c.args;
      args["id"] = id;
      EXPECT_EQ(s.call(c.command, args).err, "unknown context: " + id);
    }
  }
  EXPECT_EQ(s.saves->take(), 0);
  EXPECT_EQ(slurp(s.file), before);
  // Nothing changed in memory either: the next save writes the document as read.
  auto r = s.call("set_context_production", {{"id", s.ids.a}, {"isProduction", false}});
  ASSERT_TRUE(r.ok) << *r.err;
  // The seeded entry had two keys and comes back with nine, the others at their defaults. The pin
  // and the order 2 are unchanged, so none of the refused calls reached it.
  EXPECT_EQ(s.disk_meta(kGone), bj::parse(R"({"displayName":null,"color":null,"icon":null,"pinned":true,"order":2,
      "isProduction":false,"tunnel":null,"alerts":[],"prometheus":null})"));
  EXPECT_EQ(s.disk_meta(s.ids.a).at("isProduction"), bj::value(false));
}

TEST_F(ContextMetaCommands, WithoutAnyDocumentAnUnknownIdWritesNoFile) {
  Surface s;
  EXPECT_EQ(s.call("set_context_pinned", {{"id", "nope"}, {"pinned", true}}).err, "unknown context: nope");
  EXPECT_FALSE(s.on_disk());
  // The first change creates the file.
  ASSERT_TRUE(s.call("set_context_pinned", {{"id", s.ids.b}, {"pinned", true}}).ok);
  // The counter was not read after the refused call, so this one save stands for both calls
  // together.
  EXPECT_EQ(s.saves->take(), 1);
  EXPECT_EQ(s.disk_meta(s.ids.b).at("pinned"), bj::value(true));
}

// ---- reordering ------------------------------------------------------------------

TEST_F(ContextMetaCommands, ReorderSavesOnceForEachIdUpToTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // "a", "b", "c" stand for the contexts, anything else as it is
    std::string error;             // empty: answers null
    int saves;
    std::map<std::string, std::uint32_t> orders;  // afterwards, on disk and listed
  };
  // The order given is the position in the list, counted from 0, and every id is saved on its own.
  // For b, x, a this gives b 0 with one save, then x fails and a keeps its 5. For a, b, a the
  // first two get 0 and 1 and then a gets 2, three saves in all. Contexts that are not named keep
  // their order, as c does with 9.
  const Case cases[] = {
      {"three ids", {"b", "a", "c"}, "", 3, {{"a", 1}, {"b", 0}, {"c", 2}}},
      {"an unknown id in the middle", {"b", "x", "a"}, "unknown context: x", 1, {{"a", 5}, {"b", 0}, {"c", 9}}},
      {"an id twice ends at its later position", {"a", "b", "a"}, "", 3, {{"a", 2}, {"b", 1}, {"c", 9}}},
      {"an empty list", {}, "", 0, {{"a", 5}, {"b", 6}, {"c", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s([](const Ids& i) {
      return bj::object{{i.a, meta(true, 5)}, {i.b, meta(false, 6)}, {i.c, meta(true, 9)}};
    });
    auto id_of = [&](const std::string& k) {
      return k == "a" ? s.ids.a : k == "b" ? s.ids.b : k == "c" ? s.ids.c : k;
    };
    const std::string before = slurp(s.file);
    bj::array ids;
    for (const auto& k : c.ids) ids.emplace_back(id_of(k));
    auto r = s.call("reorder_contexts", {{"ids", ids}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << *r.err;
      EXPECT_EQ(*r.ok, bj::value(nullptr));
    } else {
      EXPECT_EQ(r.err, c.error);
    }
    EXPECT_EQ(s.saves->take(), c.saves);
    if (c.saves == 0) {
      EXPECT_EQ(slurp(s.file), before);
    }
    // Disk and list are compared separately, so memory and file cannot drift apart unnoticed after
    // a stop in the middle.
    for (const auto& [k, order] : c.orders) {
      EXPECT_EQ(s.disk_meta(id_of(k)).at("order"), bj::value(order)) << k;
      EXPECT_EQ(s.listed(id_of(k)).at("order"), bj::value(order)) << k;
    }
    // Pinned flags stay as they were.
    EXPECT_EQ(s.disk_meta(s.ids.a).at("pinned"), bj::value(true));
    EXPECT_EQ(s.disk_meta(s.ids.b).at("pinned"), bj::value(false));
  }
}

TEST_F(ContextMetaCommands, ReorderWithNothingToDoWritesNoFileAndRejectsNonTexts) {
  Surface s;
  auto r = s.call("reorder_contexts", {{"ids", bj::array{}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.ok, bj::value(nullptr));
  EXPECT_FALSE(s.on_disk());
  // The list holds a valid id before the number, yet no file appears: the arguments are converted
  // as a whole before the first id is handled.
  EXPECT_EQ(s.call("reorder_contexts", {{"ids", bj::array{s.ids.a, 5}}}).err,
            "invalid args `ids` for command `reorder_contexts`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(s.call("reorder_contexts", {}).err,
            "invalid args `ids` for command `reorder_contexts`: command reorder_contexts missing required key ids");
  EXPECT_FALSE(s.on_disk());
}

// ---- failed saves ------------------------------------------------------------------

TEST_F(ContextMetaCommands, AFailedSaveKeepsTheChangeInMemoryForTheNextSave) {
  Surface s([](const Ids& i) { return bj::object{{i.a, meta(false, 3)}}; });
  const std::string before = slurp(s.file);
  // Every save writes contexts.json.tmp first; a non-empty folder of that
  // name cannot be replaced.
  const fs::path blocker = s.dir / "contexts.json.tmp";
  fs::create_directories(blocker / "x");

  auto r = s.call("set_context_production", {{"id", s.ids.a}, {"isProduction", true}});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->starts_with("Could not save the metadata: ")) << *r.err;
  EXPECT_GT(r.err->size(), std::string_view("Could not save the metadata: ").size());
  // Reordering stops at its first id; in memory that id holds its new order
  // like every change whose save failed, the ids after it stay as they were.
  r = s.call("reorder_contexts", {{"ids", bj::array{s.ids.b, s.ids.a}}});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->starts_with("Could not save the metadata: ")) << *r.err;
  EXPECT_EQ(s.saves->take(), 0);
  EXPECT_EQ(slurp(s.file), before);
  EXPECT_EQ(s.listed(s.ids.a).at("isProduction"), bj::value(true));
  EXPECT_EQ(s.listed(s.ids.a).at("order"), bj::value(3));
  EXPECT_EQ(s.listed(s.ids.b).at("order"), bj::value(0));

  // German while the catalogue is German.
  orvu_transport::CatalogLanguage::set(orvu_transport::Language::German);
  // This pin fails to save as well and is found on disk further down, together with the earlier
  // changes.
  r = s.call("set_context_pinned", {{"id", s.ids.c}, {"pinned", true}});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->starts_with("Metadaten konnten nicht gespeichert werden: ")) << *r.err;
  orvu_transport::CatalogLanguage::set(orvu_transport::Language::English);

  // Once the file can be written, the next save carries every kept change.
  fs::remove_all(blocker);
  // The colour belongs to b alone, but a save writes the whole document, so a's production flag,
  // b's order 0 and c's pin reach the disk with it.
  r = s.call("set_context_color", {{"id", s.ids.b}, {"color", "#0a0b0c"}});
  ASSERT_TRUE(r.ok) << *r.err;
  EXPECT_EQ(s.saves->take(), 1);
  EXPECT_EQ(s.disk_meta(s.ids.a).at("isProduction"), bj::value(true));
  EXPECT_EQ(s.disk_meta(s.ids.b).at("order"), bj::value(0));
  EXPECT_EQ(s.disk_meta(s.ids.b).at("color"), bj::value("#0a0b0c"));
  EXPECT_EQ(s.disk_meta(s.ids.c).at("pinned"), bj::value(true));
  EXPECT_FALSE(fs::exists(blocker));
}

}  // namespace
}  // namespace k8s_app
