#include "k8s_app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "k8s_app/app_commands.hpp"
#include "k8s_app/invocation_fakes.hpp"
#include "k8s_app/pumps.hpp"
#include "platform/json.hpp"

namespace k8s_app {
namespace {

using namespace k8s_app::testing;
namespace bj = boost::json;

// A small stand-in catalogue: enough keys to see that keyed failures are
// rendered and verbatim ones are not.
std::string render(const platform::Error& e) {
  std::string t = e.key == "error.unknownContext" ? "unknown context: {context}" : e.key;
  for (const auto& [k, v] : e.params) {
    auto ph = "{" + k + "}";
    for (auto pos = t.find(ph); pos != std::string::npos; pos = t.find(ph, pos + v.size())) t.replace(pos, ph.size(), v);
  }
  return t;
}

std::atomic<int> g_runs{0};

struct PendingUpdate {
  std::string version = "0.6.0";
};
struct Other {};

struct ProbeRecord {
  std::string host;
  std::uint32_t port = 22;
};
platform::Result<ProbeRecord> read_probe(const bj::value& v) {
  ORVU_TRY(auto f, platform::json::Fields::of(v, "probe"));
  ProbeRecord r;
  ORVU_TRY(r.host, f.str("host"));
  ORVU_TRY(r.port, f.integer_or<std::uint32_t>("port", 22));
  return r;
}

void unsubscribe(std::string, std::uint64_t lease) {
  ++g_runs;
  (void)lease;
}
std::uint64_t echo_lease(std::string, std::uint64_t lease) { return lease; }
bj::value resize(std::string, std::uint64_t, std::uint16_t cols, std::uint16_t rows) {
  return bj::value{{"cols", cols}, {"rows", rows}};
}
std::vector<std::uint64_t> heartbeat(std::string, std::vector<std::uint64_t> leases) { return leases; }
std::uint64_t search(std::string, std::string, std::optional<std::uint64_t> limit) { return limit.value_or(20); }
std::optional<std::string> set_color(std::string, std::optional<std::string> color) { return color; }
bj::value probe(ProbeRecord p) { return bj::value{{"host", p.host}, {"port", p.port}}; }
std::string release_notes(std::optional<std::string> version, std::shared_ptr<PendingUpdate> pending) {
  return version.value_or(pending->version);
}
std::string needs_state(std::shared_ptr<PendingUpdate> p, std::string id) { return p->version + id; }
std::size_t log_pumps(std::shared_ptr<LogPumps> p) { return p->size(); }
void watch(std::string, std::shared_ptr<Channel> ch) {
  ch->send("first");
  ch->send("second");
}
platform::Result<std::string> unknown_context(std::string id) {
  return platform::fail("error.unknownContext", {{"context", id}});
}
std::string boom(std::string what) { throw std::runtime_error(what); }
std::string bad_text() { return "caf\xc3"; }
bj::value bad_number() { return bj::value{{"x", std::nan("")}}; }
std::thread::id sync_thread() {
  return std::this_thread::get_id();
}

std::shared_ptr<CommandTable> test_table() {
  auto t = std::make_shared<CommandTable>();
  add_app_commands(*t);
  t->add(sync_command("unsubscribe", "test", &unsubscribe, text("context"), u64("lease")));
  t->add(sync_command("echo_lease", "test", &echo_lease, text("context"), u64("lease")));
  t->add(sync_command("resize_shell", "test", &resize, text("context"), u64("session"), u16("cols"), u16("rows")));
  t->add(sync_command("heartbeat", "test", &heartbeat, text("context"), u64_list("leases")));
  t->add(sync_command("search_objects", "test", &search, text("context"), text("query"), opt_u64("limit")));
  t->add(sync_command("set_context_color", "test", &set_color, text("id"), opt_text("color")));
  t->add(sync_command("probe", "test", &probe, record<ProbeRecord>("probe", "ProbeRecord", &read_probe)));
  t->add(sync_command("release_notes", "test", &release_notes, opt_text("version"),
                      state<PendingUpdate>("state", "PendingUpdate")));
  t->add(sync_command("needs_state", "test", &needs_state, state<PendingUpdate>("state", "PendingUpdate"),
                      text("id")));
  t->add(sync_command("log_pumps", "test", &log_pumps, state<LogPumps>("pumps", "LogPumps")));
  t->add(sync_command("watch", "test", &watch, text("id"), channel("channel")));
  t->add(sync_command("unknown_context", "test", &unknown_context, text("id")));
  t->add(sync_command("boom", "test", &boom, text("what")));
  t->add(sync_command("bad_text", "test", &bad_text));
  t->add(sync_command("bad_number", "test", &bad_number));
  t->add(sync_command("sync_thread", "test", [] { return std::hash<std::thread::id>{}(sync_thread()); }));
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  Dispatcher d{test_table(), pool.get_executor(), &render};
  void TearDown() override { pool.join(); }
};

struct ArgCase {
  std::string command;
  std::string args;  // JSON; "BYTES" for a raw byte payload
  std::string resolved;  // expected answer as compact JSON, or empty
  std::string rejected;  // expected rejection text, or empty
};

TEST_F(DispatcherTest, ArgumentReadingTable) {
  const auto p = [](std::string k, std::string c, std::string cause) {
    return "invalid args `" + k + "` for command `" + c + "`: " + cause;
  };
  const std::vector<ArgCase> cases = {
      {"write_text_file", R"({"contents":"x"})", "",
       p("path", "write_text_file", "command write_text_file missing required key path")},
      {"write_text_file", R"({"path":null,"contents":"x"})", "",
       p("path", "write_text_file", "invalid type: null, expected a string")},
      {"write_text_file", "BYTES", "",
       p("path", "write_text_file",
         "command write_text_file expected a value for key path but the IPC call used a bytes payload")},
      {"write_text_file", R"([1,2])", "", p("path", "write_text_file", "invalid type: sequence, expected a map of arguments")},
      {"unsubscribe", R"({"context":"c","lease":-1})", "",
       p("lease", "unsubscribe", "invalid value: integer `-1`, expected u64")},
      {"unsubscribe", R"({"context":"c","lease":1.5})", "",
       p("lease", "unsubscribe", "invalid type: floating point `1.5`, expected u64")},
      {"unsubscribe", R"({"context":"c","lease":"7"})", "",
       p("lease", "unsubscribe", "invalid type: string \"7\", expected u64")},
      // Keys are read left to right: the first failing one is named.
      {"unsubscribe", R"({"lease":-1})", "", p("context", "unsubscribe", "command unsubscribe missing required key context")},
      {"echo_lease", R"({"context":"c","lease":18446744073709551615})", "18446744073709551615", ""},
      {"resize_shell", R"({"context":"c","session":1,"cols":70000,"rows":40})", "",
       p("cols", "resize_shell", "invalid value: integer `70000`, expected u16")},
      {"resize_shell", R"({"context":"c","session":1,"cols":120,"rows":40})", R"({"cols":120,"rows":40})", ""},
      {"heartbeat", R"({"context":"c","leases":5})", "",
       p("leases", "heartbeat", "invalid type: integer `5`, expected a sequence")},
      {"heartbeat", R"({"context":"c","leases":[1,-2]})", "",
       p("leases", "heartbeat", "invalid value: integer `-2`, expected u64")},
      {"heartbeat", R"({"context":"c","leases":[1,2,3]})", "[1,2,3]", ""},
      {"search_objects", R"({"context":"c","query":"q"})", "20", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":null})", "20", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":0})", "0", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":true})", "",
       p("limit", "search_objects", "invalid type: boolean `true`, expected u64")},
      {"set_context_color", R"({"id":"c","color":null})", "null", ""},
      {"set_context_color", R"({"id":"c"})", "null", ""},
      {"set_context_color", R"({"id":"c","color":"#a0b1c2"})", R"("#a0b1c2")", ""},
      // Records: unknown keys ignored, defaults for missing ones, the
      // reader's own message otherwise.
      {"probe", R"({"probe":{"host":"h","extra":[1]}})", R"({"host":"h","port":22})", ""},
      {"probe", R"({"probe":{"port":2}})", "", p("probe", "probe", "missing field `host`")},
      {"probe", R"({"probe":"h"})", "", p("probe", "probe", "invalid type for `probe`: expected an object, found a string")},
      {"probe", R"({"probe":{"host":"h","port":-1}})", "", p("probe", "probe", "invalid value for `port`: -1 is out of range")},
      // An undeclared key changes nothing.
      {"app_version", R"({"extra":1})", R"("0.5.0")", ""},
      {"app_version", "BYTES", R"("0.5.0")", ""},
      {"unknown_context", R"({"id":"prod"})", "", "unknown context: prod"},
      {"bad_text", "{}", "", "the result cannot be written as JSON: a string at `/` is not valid UTF-8"},
      {"bad_number", "{}", "", "the result cannot be written as JSON: the number at `/x` is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Call call = c.args == "BYTES" ? make_payload_call(c.command, Payload{Bytes{1, 2, 3}}) : make_call(c.command, c.args);
    ASSERT_TRUE(d.invoke_dispatch(call.inv));
    EXPECT_EQ(call.settled->count(), 1);
    if (!c.rejected.empty()) {
      ASSERT_TRUE(call.settled->rejected.has_value());
      EXPECT_EQ(*call.settled->rejected, c.rejected);
    } else {
      ASSERT_TRUE(call.settled->resolved.has_value()) << call.settled->rejected.value_or("");
      EXPECT_EQ(bj::serialize(*call.settled->resolved), c.resolved);
    }
  }
}

TEST_F(DispatcherTest, MalformedArgumentsNeverReachTheHandler) {
  g_runs = 0;
  for (const char* args : {R"({"context":"c","lease":-1})", R"({"context":"c","lease":1.5})", R"({"lease":1})",
                           R"({"context":null,"lease":1})"}) {
    auto call = make_call("unsubscribe", args);
    ASSERT_TRUE(d.invoke_dispatch(call.inv));
    EXPECT_TRUE(call.settled->rejected.has_value());
  }
  EXPECT_EQ(g_runs, 0);
  auto good = make_call("unsubscribe", R"({"context":"c","lease":1})");
  ASSERT_TRUE(d.invoke_dispatch(good.inv));
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(bj::serialize(*good.settled->resolved), "null");
}

TEST_F(DispatcherTest, NamesMatchByteForByteOrAreLeftToTheShell) {
  for (const char* name : {"app_version ", " app_version", "App_version", "APP_VERSION", "app_versio", "app_version\n",
                           ""}) {
    SCOPED_TRACE(name);
    auto call = make_call(name, "{}");
    EXPECT_FALSE(d.invoke_dispatch(call.inv));
    // Not answered and not taken: the shell still holds the reply and
    // answers "Command NAME not found" itself.
    EXPECT_EQ(call.settled->count(), 0);
    EXPECT_NE(call.inv.reply, nullptr);
  }
  auto call = make_call(std::string("app_version\0", 12), "{}");
  EXPECT_FALSE(d.invoke_dispatch(call.inv));
  auto ok = make_call("app_version", "{}");
  EXPECT_TRUE(d.invoke_dispatch(ok.inv));
  EXPECT_EQ(ok.settled->resolved, bj::value("0.5.0"));
}

TEST_F(DispatcherTest, StatesAreReadFirstAndByType) {
  const std::string not_managed =
      "state not managed for field `state` on command `needs_state`. You must call `.manage()` before using this command";
  auto none = make_call("needs_state", "{}");
  ASSERT_TRUE(d.invoke_dispatch(none.inv));
  EXPECT_EQ(none.settled->rejected, not_managed);  // the state, although `id` is missing too

  auto states = std::make_shared<MapStates>();
  states->manage(std::make_shared<Other>());  // another type does not stand in
  auto wrong = make_call("needs_state", R"({"id":"x"})", states);
  ASSERT_TRUE(d.invoke_dispatch(wrong.inv));
  EXPECT_EQ(wrong.settled->rejected, not_managed);

  states->manage(std::make_shared<PendingUpdate>());
  auto missing_id = make_call("needs_state", "{}", states);
  ASSERT_TRUE(d.invoke_dispatch(missing_id.inv));
  EXPECT_EQ(missing_id.settled->rejected,
            "invalid args `id` for command `needs_state`: command needs_state missing required key id");
  auto ok = make_call("needs_state", R"({"id":"-x"})", states);
  ASSERT_TRUE(d.invoke_dispatch(ok.inv));
  EXPECT_EQ(ok.settled->resolved, bj::value("0.6.0-x"));
}

TEST_F(DispatcherTest, ReleaseNotesReadsItsVersionBeforeItsState) {
  auto bad_both = make_call("release_notes", R"({"version":5})");
  ASSERT_TRUE(d.invoke_dispatch(bad_both.inv));
  EXPECT_EQ(bad_both.settled->rejected,
            "invalid args `version` for command `release_notes`: invalid type: integer `5`, expected a string");
  auto no_state = make_call("release_notes", R"({"version":"1.0"})");
  ASSERT_TRUE(d.invoke_dispatch(no_state.inv));
  EXPECT_EQ(no_state.settled->rejected,
            "state not managed for field `state` on command `release_notes`. You must call `.manage()` before using "
            "this command");
  auto states = std::make_shared<MapStates>();
  states->manage(std::make_shared<PendingUpdate>());
  auto ok = make_call("release_notes", R"({"version":null})", states);
  ASSERT_TRUE(d.invoke_dispatch(ok.inv));
  EXPECT_EQ(ok.settled->resolved, bj::value("0.6.0"));
}

TEST_F(DispatcherTest, PumpRegistriesAreDistinctStates) {
  static_assert(!std::is_same_v<Pumps, LogPumps> && !std::is_same_v<LogPumps, ShellPumps>);
  auto states = std::make_shared<MapStates>();
  auto pumps = std::make_shared<Pumps>();
  pumps->insert(1, {});
  states->manage(pumps);
  auto missing = make_call("log_pumps", "{}", states);
  ASSERT_TRUE(d.invoke_dispatch(missing.inv));
  EXPECT_EQ(missing.settled->rejected,
            "state not managed for field `pumps` on command `log_pumps`. You must call `.manage()` before using this "
            "command");
  auto logs = std::make_shared<LogPumps>();
  logs->insert(4, {});
  logs->insert(5, {});
  states->manage(logs);
  auto ok = make_call("log_pumps", "{}", states);
  ASSERT_TRUE(d.invoke_dispatch(ok.inv));
  EXPECT_EQ(ok.settled->resolved, bj::value(2));
}

TEST_F(DispatcherTest, ChannelArgumentOpensThePagesChannel) {
  auto ch = std::make_shared<RecordingChannel>();
  std::vector<std::uint64_t> asked;
  auto opener = [&](std::uint64_t id) -> std::shared_ptr<Channel> {
    asked.push_back(id);
    return id == 7 ? ch : nullptr;
  };
  auto ok = make_call("watch", R"({"id":"c","channel":"__CHANNEL__:7"})");
  ok.inv.open_channel = opener;
  ASSERT_TRUE(d.invoke_dispatch(ok.inv));
  EXPECT_EQ(ok.settled->resolved, bj::value(nullptr));
  ASSERT_EQ(ch->messages.size(), 2u);
  EXPECT_EQ(ch->messages[0], bj::value("first"));
  EXPECT_EQ(ch->messages[1], bj::value("second"));

  struct Bad {
    const char* arg;
    const char* cause;
  };
  for (Bad b : {Bad{R"("__CHANNEL__:8")", "the page has no channel with id 8"},
                Bad{R"("__CHANNEL__:")", "invalid type: string \"__CHANNEL__:\", expected a channel reference `__CHANNEL__:<id>`"},
                Bad{R"("__CHANNEL__:7x")", "invalid type: string \"__CHANNEL__:7x\", expected a channel reference `__CHANNEL__:<id>`"},
                Bad{"7", "invalid type: integer `7`, expected a channel reference `__CHANNEL__:<id>`"}}) {
    auto call = make_call("watch", std::string(R"({"id":"c","channel":)") + b.arg + "}");
    call.inv.open_channel = opener;
    ASSERT_TRUE(d.invoke_dispatch(call.inv));
    EXPECT_EQ(call.settled->rejected, std::string("invalid args `channel` for command `watch`: ") + b.cause);
  }
  EXPECT_EQ(ch->messages.size(), 2u);
}

TEST_F(DispatcherTest, ThrowingHandlerIsRejectedOnceAndTheCallerGoesOn) {
  auto call = make_call("boom", R"({"what":"kaput"})");
  ASSERT_TRUE(d.invoke_dispatch(call.inv));
  EXPECT_EQ(call.settled->count(), 1);
  EXPECT_EQ(call.settled->rejected, "command `boom` failed: kaput");
  auto after = make_call("app_version", "{}");
  ASSERT_TRUE(d.invoke_dispatch(after.inv));
  EXPECT_EQ(after.settled->resolved, bj::value("0.5.0"));
}

TEST_F(DispatcherTest, SyncHandlersRunOnTheCallingThread) {
  auto call = make_call("sync_thread", "{}");
  ASSERT_TRUE(d.invoke_dispatch(call.inv));
  ASSERT_TRUE(call.settled->resolved.has_value());
  EXPECT_EQ(call.settled->resolved->to_number<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST(CommandTable, NamesAreUniqueAndRowsDescribeTheirReads) {
  CommandTable t;
  add_app_commands(t);
  EXPECT_FALSE(t.add(sync_command("app_version", "other", [] { return 1; })));
  EXPECT_EQ(t.size(), 4u);
  const CommandRow* w = t.find("write_text_file");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->mode, Mode::Sync);
  EXPECT_EQ(w->module, "k8s_app_lib::commands");
  EXPECT_EQ(w->reads, (std::vector<ParamInfo>{{"path", "text", false}, {"contents", "text", false}}));
  auto row = sync_command("release_notes", "k8s_app_lib::updater", &release_notes, opt_text("version"),
                          state<PendingUpdate>("state", "PendingUpdate"));
  EXPECT_EQ(row.reads, (std::vector<ParamInfo>{{"version", "text or null", false}, {"state", "PendingUpdate", true}}));
}

// --- async mode -----------------------------------------------------------

// A state whose lookup records the thread that read it.
class ThreadRecordingStates : public StateLookup {
 public:
  std::shared_ptr<void> find(std::type_index type) const override {
    std::lock_guard lock(mu);
    readers.push_back(std::this_thread::get_id());
    return type == std::type_index(typeid(PendingUpdate)) ? pending : nullptr;
  }
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  mutable std::mutex mu;
  mutable std::vector<std::thread::id> readers;
};

struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};
std::shared_ptr<Gate> g_gate;

boost::asio::awaitable<platform::Result<std::string>> async_echo(std::shared_ptr<PendingUpdate> p, std::string v) {
  co_return p->version + "/" + v;
}
boost::asio::awaitable<std::size_t> async_thread() { co_return std::hash<std::thread::id>{}(std::this_thread::get_id()); }
boost::asio::awaitable<std::string> wait_for_gate() {
  g_gate->opened.wait();
  co_return "first";
}
boost::asio::awaitable<std::string> open_gate() {
  g_gate->open.set_value();
  co_return "second";
}
boost::asio::awaitable<std::string> async_boom() {
  throw std::runtime_error("async kaput");
  co_return "";
}
boost::asio::awaitable<void> async_nothing(std::uint64_t) { co_return; }

std::shared_ptr<CommandTable> async_table() {
  auto t = std::make_shared<CommandTable>();
  t->add(async_command("async_echo", "test", &async_echo, state<PendingUpdate>("state", "PendingUpdate"), text("v")));
  t->add(async_command("async_thread", "test", &async_thread));
  t->add(async_command("wait_for_gate", "test", &wait_for_gate));
  t->add(async_command("open_gate", "test", &open_gate));
  t->add(async_command("async_boom", "test", &async_boom));
  t->add(async_command("async_nothing", "test", &async_nothing, u64("n")));
  return t;
}

TEST(AsyncDispatch, ReadsAndRunsInARuntimeTask) {
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  auto states = std::make_shared<ThreadRecordingStates>();
  auto call = make_call("async_echo", R"({"v":"x"})", states);
  ASSERT_TRUE(d.invoke_dispatch(call.inv));
  ASSERT_TRUE(call.settled->wait());
  EXPECT_EQ(call.settled->resolved, bj::value("0.6.0/x"));
  {
    std::lock_guard lock(states->mu);
    ASSERT_EQ(states->readers.size(), 1u);
    EXPECT_NE(states->readers[0], std::this_thread::get_id());  // the state was read inside the task
  }
  auto t = make_call("async_thread", "{}");
  ASSERT_TRUE(d.invoke_dispatch(t.inv));
  ASSERT_TRUE(t.settled->wait());
  EXPECT_NE(t.settled->resolved->to_number<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  pool.join();
}

TEST(AsyncDispatch, FailuresUseTheSameTextsAndEveryCallIsAnsweredOnce) {
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  auto no_state = make_call("async_echo", R"({"v":"x"})");
  auto bad_arg = make_call("async_nothing", R"({"n":-3})");
  auto thrown = make_call("async_boom", "{}");
  auto nothing = make_call("async_nothing", R"({"n":3})");
  for (Call* c : {&no_state, &bad_arg, &thrown, &nothing}) ASSERT_TRUE(d.invoke_dispatch(c->inv));
  pool.join();
  for (Call* c : {&no_state, &bad_arg, &thrown, &nothing}) EXPECT_EQ(c->settled->count(), 1);
  EXPECT_EQ(no_state.settled->rejected,
            "state not managed for field `state` on command `async_echo`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(bad_arg.settled->rejected,
            "invalid args `n` for command `async_nothing`: invalid value: integer `-3`, expected u64");
  EXPECT_EQ(thrown.settled->rejected, "command `async_boom` failed: async kaput");
  EXPECT_EQ(nothing.settled->resolved, bj::value(nullptr));
}

TEST(AsyncDispatch, LaterCallsMayBeAnsweredFirst) {
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  g_gate = std::make_shared<Gate>();
  auto first = make_call("wait_for_gate", "{}");
  auto second = make_call("open_gate", "{}");
  ASSERT_TRUE(d.invoke_dispatch(first.inv));  // returns at once, the task waits
  EXPECT_EQ(first.settled->count(), 0);
  ASSERT_TRUE(d.invoke_dispatch(second.inv));
  ASSERT_TRUE(second.settled->wait());
  ASSERT_TRUE(first.settled->wait());
  EXPECT_EQ(first.settled->resolved, bj::value("first"));
  EXPECT_EQ(second.settled->resolved, bj::value("second"));
  pool.join();
  g_gate.reset();
}

TEST(AsyncDispatch, ATaskDroppedUnrunIsStillAnswered) {
  auto call = make_call("async_nothing", R"({"n":1})");
  {
    boost::asio::io_context never_run;
    Dispatcher d(async_table(), never_run.get_executor(), &render);
    ASSERT_TRUE(d.invoke_dispatch(call.inv));
    EXPECT_EQ(call.settled->count(), 0);
  }
  EXPECT_EQ(call.settled->count(), 1);
  EXPECT_EQ(call.settled->rejected, "command `async_nothing` ended without an answer");
}

// --- pump registries --------------------------------------------------------

TEST(PumpRegistry, StopsOutsideItsLockAndReplacesADuplicate) {
  Pumps pumps;
  int stopped_a = 0, stopped_b = 0;
  std::size_t seen_size = 99;
  // A stop that reaches back into the registry would deadlock if the lock
  // were held while stopping.
  pumps.insert(1, PumpTask{[&] {
                 ++stopped_a;
                 seen_size = pumps.size();
               }});
  pumps.insert(2, PumpTask{[&] { ++stopped_b; }});
  EXPECT_TRUE(pumps.stop(1));
  EXPECT_EQ(stopped_a, 1);
  EXPECT_EQ(seen_size, 1u);
  EXPECT_FALSE(pumps.contains(1));
  EXPECT_FALSE(pumps.stop(1));
  EXPECT_EQ(stopped_a, 1);

  int stopped_c = 0;
  pumps.insert(2, PumpTask{[&] { ++stopped_c; }});
  EXPECT_EQ(stopped_b, 1);  // the old pump of id 2 was stopped
  EXPECT_EQ(pumps.size(), 1u);
  auto taken = pumps.remove(2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(stopped_c, 0);  // removing does not stop; the caller does
  taken->abort();
  EXPECT_EQ(stopped_c, 1);
}

}  // namespace
}  // namespace k8s_app
