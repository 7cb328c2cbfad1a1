/*
 * Sends named calls with JSON arguments through a command dispatcher and compares the answers a
 * page object receives, down to the exact failure text. Small free functions serve as handlers,
 * and two tables pair them with typed argument readers: one for commands that run on the calling
 * thread, one for coroutines that run on an executor. The readers supply the handler's parameters,
 * so their order in a table row has to match the signature, and it also decides which failure is
 * reported first. The closing tests turn to the registries that keep stop handles for running
 * pumps, first with a counting handle and then with a real task.
 */
#include "k8s_app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "k8s_app/app_commands.hpp"
#include "k8s_app/log_commands.hpp"
#include "k8s_app/shell_page.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_app/run_app.hpp"
#include "platform/json.hpp"

namespace k8s_app {
namespace {

using namespace k8s_app::testing;
namespace bj = boost::json;

// A small stand-in catalogue: enough keys to see that keyed failures are
// rendered and verbatim ones are not.
std::string render(const platform::Error& e) {
  // One key has a template here. Any other key is used as the text itself, which lets a failure
  // that already carries its finished message pass through.
  std::string t = e.key == "error.unknownContext" ? "unknown context: {context}" : e.key;
  for (const auto& [k, v] : e.params) {
    auto ph = "{" + k + "}";
    // The search goes on behind the inserted value, so a value that contains the placeholder
    // itself is not expanded again and the loop ends. With context = prod the placeholder is found
    // at position 17 and the next search starts at 21.
    for (auto pos = t.find(ph); pos != std::string::npos; pos = t.find(ph, pos + v.size())) t.replace(pos, ph.size(), v);
  }
  return t;
}

// Counts the runs of unsubscribe. It is shared by the whole test program, so a test that counts
// has to set it to zero first.
std::atomic<int> g_runs{0};

// Stands for a state the shell manages. The default version shows up in expected answers such as
// 0.6.0-x and 0.6.0/x, so changing it changes those too.
struct PendingUpdate {
  std::string version = "0.6.0";
};
// No command reads this type; it is managed once to show that a state of the wrong type does not
// satisfy a read.
struct Other {};

struct ProbeRecord {
  std::string host;
  // read_probe names 22 again as its fallback and overwrites this value on success, so changing
  // the default here alone does not change what a command sees.
  std::uint32_t port = 22;
};
// The host is required and is read first, so {"port":2} fails with the missing host. A missing
// port becomes 22, while one that does not fit 32 unsigned bits, such as -1, is a failure.
platform::Result<ProbeRecord> read_probe(const bj::value& v) {
  ORVU_TRY(auto f, platform::json::Fields::of(v, "probe"));
  ProbeRecord r;
  ORVU_TRY(r.host, f.str("host"));
  ORVU_TRY(r.port, f.integer_or<std::uint32_t>("port", 22));
  return r;
}

// Counts its runs so that a test can tell whether a rejected call got as far as the handler.
// Returning void is answered with null.
void unsubscribe(std::string, std::uint64_t lease) {
  ++g_runs;
  (void)lease;
}
// Hands the number back unchanged. The table sends 18446744073709551615, the largest 64-bit value,
// which a detour through a double would not preserve.
std::uint64_t echo_lease(std::string, std::uint64_t lease) { return lease; }
// The sizes are 16 bits wide, so the reader has to refuse larger numbers before they get here:
// 70000 narrowed silently would arrive as 4464.
bj::value resize(std::string, std::uint64_t, std::uint16_t cols, std::uint16_t rows) {
  return bj::value{{"cols", cols}, {"rows", rows}};
}
std::vector<std::uint64_t> heartbeat(std::string, std::vector<std::uint64_t> leases) { return leases; }
// A missing limit and an explicit null both arrive as an empty optional and give 20; a limit of 0
// is a value of its own and stays 0.
std::uint64_t search(std::string, std::string, std::optional<std::uint64_t> limit) { return limit.value_or(20); }
std::optional<std::string> set_color(std::string, std::optional<std::string> color) { return color; }
bj::value probe(ProbeRecord p) { return bj::value{{"host", p.host}, {"port", p.port}}; }
// The argument of value_or is evaluated even when a version was given, so pending must not be
// null. The dispatcher refuses the call beforehand when the state is not managed.
std::string release_notes(std::optional<std::string> version, std::shared_ptr<PendingUpdate> pending) {
  return version.value_or(pending->version);
}
std::string needs_state(std::shared_ptr<PendingUpdate> p, std::string id) { return p->version + id; }
std::size_t log_pumps(std::shared_ptr<LogPumps> p) { return p->size(); }
// The channel's end marker is sent once the handler has let go of it. A copy kept beyond the
// return would hold back the third frame the channel test expects.
void watch(std::string, platform::shell::Channel ch) {
  ch.send_now("first");
  ch.send_now("second");
}
// Fails with a key and a parameter, not a finished text, so the answer shows whether the
// dispatcher used the render function it was given.
platform::Result<std::string> unknown_context(std::string id) {
  return platform::fail("error.unknownContext", {{"context", id}});
}
std::string boom(std::string what) { throw std::runtime_error(what); }
// The byte c3 opens a two-byte UTF-8 sequence and the second byte is missing, so the handler
// succeeds but its result cannot be written as JSON.
std::string bad_text() { return "caf\xc3"; }
// JSON has no form for NaN. Placing it under a key lets the test check that the failure names the
// path /x.
bj::value bad_number() { return bj::value{{"x", std::nan("")}}; }
std::thread::id sync_thread() {
  return std::this_thread::get_id();
}

// Each call builds a new table, so tests share no rows. In a row the readers follow the order of
// the handler's parameters, and each names the JSON key or the state it reads.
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
  // Same handler and same reader function as the row above; only the wrapper differs. The
  // duplicate-key cases therefore show what strict_record adds.
  t->add(sync_command("strict_probe", "test", &probe, strict_record<ProbeRecord>("probe", "ProbeRecord", &read_probe)));
  // The version is listed before the state here, while needs_state below has its state first. Two
  // tests rely on this difference to see the order of reads.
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
  // The thread id is hashed to a number so that it can travel as a JSON result and be compared
  // with the hash of the test's own thread.
  t->add(sync_command("sync_thread", "test", [] { return std::hash<std::thread::id>{}(sync_thread()); }));
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before the dispatcher, because members are built in order and the dispatcher takes
  // its executor from this pool.
  boost::asio::thread_pool pool{2};
  Dispatcher d{test_table(), pool.get_executor(), &render};
  ShellPage p;
  // Members are destroyed in reverse order, the page before the pool. Joining here makes sure no
  // pool thread is still at work when the page goes away.
  void TearDown() override { pool.join(); }

  // Dispatches one call and returns what the page received for it.
  Answer run(std::string command, std::string_view args) {
    auto c = p.call(std::move(command), args);
    // The message takes the name from the invocation because command has been moved from by now.
    EXPECT_TRUE(d.invoke_dispatch(c.inv)) << c.inv.command();
    return p.answer(c.id);
  }
};

// A non-empty rejected text selects the failure check, and resolved is then not looked at. A case
// that expects success must leave rejected empty.
struct ArgCase {
  std::string command;
  std::string args;      // JSON
  std::string resolved;  // expected answer as compact JSON, or empty
  std::string rejected;  // expected rejection text, or empty
};

// Builds the frame that argument failures share around a cause. The key comes before the command
// in the parameters, as it does in the text.
std::string arg_text(std::string key, std::string command, std::string cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

// Covers one reader after another through the full dispatch path. In the long-text case 61 letters
// and one two-byte character make 63 bytes; the next character would end at 65, so a cut at 64
// would split it and the expected quote stops at 63.
TEST_F(DispatcherTest, ArgumentReadingTable) {
  const auto& a = arg_text;
  const std::vector<ArgCase> cases = {
      {"write_text_file", R"({"contents":"x"})", "",
       a("path", "write_text_file", "command write_text_file missing required key path")},
      {"write_text_file", R"({"path":null,"contents":"x"})", "",
       a("path", "write_text_file", "invalid type: null, expected a string")},
      {"write_text_file", R"([1,2])", "",
       a("path", "write_text_file", "invalid type: sequence, expected a map of arguments")},
      {"unsubscribe", R"({"context":"c","lease":-1})", "",
       a("lease", "unsubscribe", "invalid value: integer `-1`, expected u64")},
      {"unsubscribe", R"({"context":"c","lease":1.5})", "",
       a("lease", "unsubscribe", "invalid type: floating point `1.5`, expected u64")},
      {"unsubscribe", R"({"context":"c","lease":"7"})", "",
       a("lease", "unsubscribe", "invalid type: string \"7\", expected u64")},
      // A long text is quoted cut short, never inside a character.
      {"unsubscribe", R"({"context":"c","lease":")" + std::string(61, 'a') + "\u00e4\u00e4\u00e4" + R"("})", "",
       a("lease", "unsubscribe", "invalid type: string \"" + std::string(61, 'a') + "\u00e4\"..., expected u64")},
      // Keys are read left to right: the first failing one is named.
      {"unsubscribe", R"({"lease":-1})", "",
       a("context", "unsubscribe", "command unsubscribe missing required key context")},
      {"echo_lease", R"({"context":"c","lease":18446744073709551615})", "18446744073709551615", ""},
      {"resize_shell", R"({"context":"c","session":1,"cols":70000,"rows":40})", "",
       a("cols", "resize_shell", "invalid value: integer `70000`, expected u16")},
      {"resize_shell", R"({"context":"c","session":1,"cols":120,"rows":40})", R"({"cols":120,"rows":40})", ""},
      {"heartbeat", R"({"context":"c","leases":5})", "",
       a("leases", "heartbeat", "invalid type: integer `5`, expected a sequence")},
      {"heartbeat", R"({"context":"c","leases":[1,-2]})", "",
       a("leases", "heartbeat", "invalid value: integer `-2`, expected u64")},
      {"heartbeat", R"({"context":"c","leases":[1,2,3]})", "[1,2,3]", ""},
      {"search_objects", R"({"context":"c","query":"q"})", "20", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":null})", "20", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":0})", "0", ""},
      {"search_objects", R"({"context":"c","query":"q","limit":true})", "",
       a("limit", "search_objects", "invalid type: boolean `true`, expected u64")},
      {"set_context_color", R"({"id":"c","color":null})", "null", ""},
      {"set_context_color", R"({"id":"c"})", "null", ""},
      {"set_context_color", R"({"id":"c","color":"#a0b1c2"})", R"("#a0b1c2")", ""},
      // Records: unknown keys ignored, defaults for missing ones, the
      // reader's own message otherwise.
      {"probe", R"({"probe":{"host":"h","extra":[1]}})", R"({"host":"h","port":22})", ""},
      {"probe", R"({"probe":{"port":2}})", "", a("probe", "probe", "missing field `host`")},
      {"probe", R"({"probe":"h"})", "", a("probe", "probe", "invalid type for `probe`: expected an object, found a string")},
      {"probe", R"({"probe":{"host":"h","port":-1}})", "", a("probe", "probe", "invalid value for `port`: -1 is out of range")},
      // A key given twice: a plain record keeps the later value (as JSON
      // readers do); a strict one refuses it, whichever key it is. Keys
      // twice deeper inside, or beside the record, are not its own.
      {"probe", R"({"probe":{"host":"h","host":"i"}})", R"({"host":"i","port":22})", ""},
      {"strict_probe", R"({"probe":{"host":"h","host":"i"}})", "", a("probe", "strict_probe", "duplicate field `host`")},
      {"strict_probe", R"({"probe":{"host":"h","extra":1,"port":2,"extra":2}})", "",
       a("probe", "strict_probe", "duplicate field `extra`")},
      {"strict_probe", R"({"probe":{"host":"h","extra":{"a":1,"a":2}}})", R"({"host":"h","port":22})", ""},
      {"strict_probe", R"({"probe":{"host":"h","port":2},"probe":{"host":"j"}})", R"({"host":"j","port":22})", ""},
      {"strict_probe", R"({"probe":{"host":"h","port":2}})", R"({"host":"h","port":2})", ""},
      {"strict_probe", R"({"probe":{"port":2}})", "", a("probe", "strict_probe", "missing field `host`")},
      // An undeclared key changes nothing.
      {"app_version", R"({"extra":1})", R"("0.5.0")", ""},
      {"unknown_context", R"({"id":"prod"})", "", "unknown context: prod"},
      {"bad_text", "{}", "", "the result cannot be written as JSON: a string at `/` is not valid UTF-8"},
      {"bad_number", "{}", "", "the result cannot be written as JSON: the number at `/x` is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Answer got = run(c.command, c.args);
    EXPECT_EQ(got.count, 1);
    if (!c.rejected.empty()) {
      // An ASSERT ends the whole test, not just this case. That is needed because the next line
      // dereferences the optional.
      ASSERT_TRUE(got.err.has_value());
      EXPECT_EQ(*got.err, c.rejected);
    } else {
      ASSERT_TRUE(got.ok.has_value()) << got.err.value_or("");
      // Compared as serialized text, so the order of keys and the form of numbers count too:
      // {"host":"h","port":22} would not match with the keys swapped.
      EXPECT_EQ(bj::serialize(*got.ok), c.resolved);
    }
  }
}

// The bridge carries JSON only; a window backend may hand over raw bytes.
TEST_F(DispatcherTest, BytePayloadFailsEveryKeyedArgument) {
  auto table = test_table();
  Payload bytes{Bytes{1, 2, 3}};
  // The call goes straight to the table's row, with a context built by hand, because the fixture's
  // run helper takes its arguments as JSON text. The context holds a pointer to the payload, which
  // has to outlive it.
  ReadContext ctx{"write_text_file", &bytes, &p.shell, &p.page};
  auto r = table->find("write_text_file")->run_sync(ctx);
  ASSERT_FALSE(r.has_value());
  // run_sync returns the failure itself, not its text, so the test turns it into text with the
  // same catalogue function.
  EXPECT_EQ(failure_text(r.error(), &render),
            arg_text("path", "write_text_file",
                     "command write_text_file expected a value for key path but the IPC call used a bytes payload"));
  ReadContext none{"app_version", &bytes, &p.shell, &p.page};
  auto v = table->find("app_version")->run_sync(none);
  ASSERT_TRUE(v.has_value());  // no keyed argument, nothing to fail
  EXPECT_EQ(std::get<bj::value>(*v), bj::value("0.5.0"));
}

TEST_F(DispatcherTest, MalformedArgumentsNeverReachTheHandler) {
  g_runs = 0;
  for (const char* args : {R"({"context":"c","lease":-1})", R"({"context":"c","lease":1.5})", R"({"lease":1})",
                           R"({"context":null,"lease":1})"}) {
    EXPECT_TRUE(run("unsubscribe", args).err.has_value());
  }
  EXPECT_EQ(g_runs, 0);
  // A counterpart to the rejected calls: without one call that does raise the counter, the zero
  // above would prove little.
  auto good = run("unsubscribe", R"({"context":"c","lease":1})");
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(good.ok, bj::value(nullptr));
}

TEST_F(DispatcherTest, NamesMatchByteForByteOrAreLeftToTheShell) {
  // The length 12 is one more than the 11 letters of app_version, so the last name really contains
  // a trailing NUL. Without the explicit length the string would end before it and be the valid
  // name.
  for (std::string name : std::vector<std::string>{"app_version ", " app_version", "App_version", "APP_VERSION", "app_versio", "app_version\n",
                           "", std::string("app_version\0", 12)}) {
    SCOPED_TRACE(name);
    auto c = p.call(name, "{}");
    // A false return leaves the reply open, so whoever called the dispatcher can still answer the
    // call itself.
    EXPECT_FALSE(d.invoke_dispatch(c.inv));
    EXPECT_FALSE(p.answered(c.id));  // not answered, not taken
    EXPECT_FALSE(c.inv.reply().answered());
  }
  EXPECT_EQ(run("app_version", "{}").ok, bj::value("0.5.0"));
}

TEST_F(DispatcherTest, InstalledInTheShellUnknownNamesGetTheShellsText) {
  // The handler is made from a shared pointer, so this test builds a dispatcher of its own and
  // does not use the fixture's member.
  auto dispatcher = std::make_shared<const Dispatcher>(test_table(), pool.get_executor(), &render);
  p.shell.set_command_handler(Dispatcher::handler(dispatcher));
  p.shell.invoke(p.page, 41, "app_version ", bj::object());
  p.shell.invoke(p.page, 42, "App_version", bj::object());
  p.shell.invoke(p.page, 43, "app_version", bj::object{{"unused", true}});
  // Two blanks stand before "not found": the first belongs to the requested name, the second to
  // the shell's text.
  EXPECT_EQ(p.answer(41).err, "Command app_version  not found");
  EXPECT_EQ(p.answer(42).err, "Command App_version not found");
  EXPECT_EQ(p.answer(43).ok, bj::value("0.5.0"));
}

// The state is reported first because needs_state lists its state reader before id, not because
// states as such take precedence. The release_notes row has the opposite order and gives the
// opposite result.
TEST_F(DispatcherTest, StatesAreReadFirstAndByType) {
  const std::string not_managed =
      "state not managed for field `state` on command `needs_state`. You must call `.manage()` before using this command";
  EXPECT_EQ(run("needs_state", "{}").err, not_managed);  // the state, although `id` is missing too
  p.shell.manage(std::make_shared<Other>());            // another type does not stand in
  EXPECT_EQ(run("needs_state", R"({"id":"x"})").err, not_managed);
  p.shell.manage(std::make_shared<PendingUpdate>());
  // With the state in place the same empty arguments now fail on id, the error that the missing
  // state had hidden before.
  EXPECT_EQ(run("needs_state", "{}").err,
            "invalid args `id` for command `needs_state`: command needs_state missing required key id");
  EXPECT_EQ(run("needs_state", R"({"id":"-x"})").ok, bj::value("0.6.0-x"));
}

TEST_F(DispatcherTest, ReleaseNotesReadsItsVersionBeforeItsState) {
  EXPECT_EQ(run("release_notes", R"({"version":5})").err,
            "invalid args `version` for command `release_notes`: invalid type: integer `5`, expected a string");
  // The handler would not need the state's version here, but the arguments are read before it
  // runs, so a missing state still refuses the call.
  EXPECT_EQ(run("release_notes", R"({"version":"1.0"})").err,
            "state not managed for field `state` on command `release_notes`. You must call `.manage()` before using "
            "this command");
  p.shell.manage(std::make_shared<PendingUpdate>());
  EXPECT_EQ(run("release_notes", R"({"version":null})").ok, bj::value("0.6.0"));
  EXPECT_EQ(run("release_notes", R"({"version":"1.0"})").ok, bj::value("1.0"));
}

TEST_F(DispatcherTest, PumpRegistriesAreDistinctStates) {
  // States are looked up by type. If two registries were the same type, managing one would satisfy
  // a command that asks for the other.
  static_assert(!std::is_same_v<Pumps, LogPumps> && !std::is_same_v<LogPumps, ShellPumps>);
  auto pumps = std::make_shared<Pumps>();
  pumps->insert("ctx", 1, {});
  p.shell.manage(pumps);
  EXPECT_EQ(run("log_pumps", "{}").err,
            "state not managed for field `pumps` on command `log_pumps`. You must call `.manage()` before using this "
            "command");
  auto logs = std::make_shared<LogPumps>();
  logs->insert("ctx", 4, LogViewer{}, {}, {});
  logs->insert("ctx", 5, LogViewer{}, {}, {});
  p.shell.manage(logs);
  EXPECT_EQ(run("log_pumps", "{}").ok, bj::value(2));
}

TEST_F(DispatcherTest, ChannelArgumentStreamsToThePage) {
  auto ok = run("watch", R"({"id":"c","channel":"__CHANNEL__:7"})");
  EXPECT_EQ(ok.ok, bj::value(nullptr));
  // The 7 in the reference __CHANNEL__:7 is the id under which the page collects the frames.
  auto frames = p.channel(7);
  ASSERT_EQ(frames.size(), 3u);  // two messages, then the end marker once the handler let go
  EXPECT_EQ(frames[0], (bj::object{{"index", 0}, {"message", "first"}}));
  EXPECT_EQ(frames[1], (bj::object{{"index", 1}, {"message", "second"}}));
  EXPECT_EQ(frames[2], (bj::object{{"index", 2}, {"end", true}}));

  const std::string expected = "expected a channel reference `__CHANNEL__:<id>`";
  struct Bad {
    const char* arg;
    std::string cause;
  };
  for (const Bad& b : {Bad{R"("__CHANNEL__:")", "invalid type: string \"__CHANNEL__:\", " + expected},
                       Bad{R"("__CHANNEL__:7x")", "invalid type: string \"__CHANNEL__:7x\", " + expected},
                       Bad{R"("7")", "invalid type: string \"7\", " + expected},
                       Bad{"7", "invalid type: integer `7`, " + expected}}) {
    EXPECT_EQ(run("watch", std::string(R"({"id":"c","channel":)") + b.arg + "}").err,
              arg_text("channel", "watch", b.cause));
  }
  EXPECT_EQ(run("watch", R"({"id":"c"})").err, arg_text("channel", "watch", "command watch missing required key channel"));
  // Still the three frames of the accepted call: none of the bad references, not even 7x or a
  // plain 7, was taken for channel 7.
  EXPECT_EQ(p.channel(7).size(), 3u);
}

// The handler runs on the test's own thread, so an exception that left invoke_dispatch would end
// this test. It has to become a rejection, and the call after it shows that the dispatcher still
// works.
TEST_F(DispatcherTest, ThrowingHandlerIsRejectedOnceAndTheCallerGoesOn) {
  auto got = run("boom", R"({"what":"kaput"})");
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.err, "command `boom` failed: kaput");
  EXPECT_EQ(run("app_version", "{}").ok, bj::value("0.5.0"));
}

TEST_F(DispatcherTest, SyncHandlersRunOnTheCallingThread) {
  auto got = run("sync_thread", "{}");
  ASSERT_TRUE(got.ok.has_value());
  // to_number accepts both integer kinds a JSON value can hold, so a hash above the signed 64-bit
  // range is read as well as a small one.
  EXPECT_EQ(got.ok->to_number<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST(CommandTable, NamesAreUniqueAndRowsDescribeTheirReads) {
  CommandTable t;
  add_app_commands(t);
  // The name is already taken by one of the four rows just added, so add returns false, the size
  // stays 4 and the name is noted as a duplicate.
  EXPECT_FALSE(t.add(sync_command("app_version", "other", [] { return 1; })));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.duplicates(), std::vector<std::string>{"app_version"});
  EXPECT_EQ(t.find("app_version")->module, "k8s_app_lib::commands");  // the first row stays
  const CommandRow* w = t.find("write_text_file");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->mode, Mode::Sync);
  EXPECT_EQ(w->module, "k8s_app_lib::commands");
  EXPECT_EQ(w->reads, (std::vector<ParamInfo>{{"path", "text", false}, {"contents", "text", false}}));
  auto row = sync_command("release_notes", "k8s_app_lib::updater", &release_notes, opt_text("version"),
                          state<PendingUpdate>("state", "PendingUpdate"));
  // The last field marks a read from managed state, as opposed to one from the call's arguments.
  // The entries keep the order of the readers.
  EXPECT_EQ(row.reads, (std::vector<ParamInfo>{{"version", "text or null", false}, {"state", "PendingUpdate", true}}));
}

// The program's whole table: every module's rows, no name twice, every row
// complete.
TEST(CommandTable, TheProgramsTableIsWellFormed) {
  auto t = build_command_table();
  EXPECT_TRUE(t->duplicates().empty()) << ::testing::PrintToString(t->duplicates());
  for (const auto& name : t->names()) {
    SCOPED_TRACE(name);
    const CommandRow* r = t->find(name);
    EXPECT_TRUE(r->module.find("::") != std::string::npos) << r->module;
    // The mode tells which of the two callables a row must have filled, so a row whose mode and
    // function disagree is found here without calling it.
    EXPECT_TRUE(r->mode == Mode::Sync ? bool(r->run_sync) : bool(r->start_async));
    for (const auto& p : r->reads) EXPECT_FALSE(p.key.empty());
  }
  for (const char* name : {"write_text_file", "report_frontend_error", "report_frontend_boot", "app_version"})
    EXPECT_NE(t->find(name), nullptr) << name;
}

// --- async mode -----------------------------------------------------------

// A record reader that notes the thread it ran on: arguments of an async
// command are read inside its task.
std::atomic<std::size_t> g_reader_thread{0};
platform::Result<ProbeRecord> read_probe_noting_thread(const bj::value& v) {
  // Written on a pool thread and read on the test's thread, hence the atomic.
  g_reader_thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return read_probe(v);
}

// Opens once. A second set_value on the same promise throws, so a test that uses the gate needs a
// fresh one.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};
// Global because the two coroutines take no arguments. It has to be set before either is
// dispatched and must stay until both have finished.
std::shared_ptr<Gate> g_gate;

// The parameters are taken by value so that the coroutine's frame owns them; references could
// dangle once the dispatching call has returned.
boost::asio::awaitable<platform::Result<std::string>> async_echo(std::shared_ptr<PendingUpdate> p, ProbeRecord r) {
  co_return p->version + "/" + r.host;
}
boost::asio::awaitable<std::size_t> async_thread() { co_return std::hash<std::thread::id>{}(std::this_thread::get_id()); }
// This wait blocks the thread and does not suspend the coroutine. Another thread has to be free to
// run open_gate, or neither would ever finish.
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
  // Not reached, but the co_return makes this function a coroutine. Without it the exception would
  // be thrown by the plain call and not inside the awaited body.
  co_return "";
}
boost::asio::awaitable<void> async_nothing(std::uint64_t) { co_return; }
// Waits far longer than a test lasts, so in practice it ends through cancellation.
boost::asio::awaitable<void> async_forever() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(platform::runtime::use_task);
}

std::shared_ptr<CommandTable> async_table() {
  auto t = std::make_shared<CommandTable>();
  t->add(async_command("async_echo", "test", &async_echo, state<PendingUpdate>("state", "PendingUpdate"),
                       record<ProbeRecord>("probe", "ProbeRecord", &read_probe_noting_thread)));
  t->add(async_command("async_thread", "test", &async_thread));
  t->add(async_command("wait_for_gate", "test", &wait_for_gate));
  t->add(async_command("open_gate", "test", &open_gate));
  t->add(async_command("async_boom", "test", &async_boom));
  t->add(async_command("async_nothing", "test", &async_nothing, u64("n")));
  t->add(async_command("async_forever", "test", &async_forever));
  return t;
}

TEST(AsyncDispatch, ReadsAndRunsInARuntimeTask) {
  ShellPage p;
  p.shell.manage(std::make_shared<PendingUpdate>());
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  const auto here = std::hash<std::thread::id>{}(std::this_thread::get_id());
  // Starts out as the test's own thread, so the check below also fails if the reader never ran.
  g_reader_thread = here;
  auto c = p.call("async_echo", R"({"probe":{"host":"x"}})");
  ASSERT_TRUE(d.invoke_dispatch(c.inv));
  EXPECT_EQ(p.answer(c.id).ok, bj::value("0.6.0/x"));
  EXPECT_NE(g_reader_thread.load(), here);  // the argument was read inside the task

  auto t = p.call("async_thread", "{}");
  ASSERT_TRUE(d.invoke_dispatch(t.inv));
  auto got = p.answer(t.id);
  ASSERT_TRUE(got.ok.has_value());
  EXPECT_NE(got.ok->to_number<std::size_t>(), here);
  pool.join();
}

TEST(AsyncDispatch, FailuresUseTheSameTextsAndEveryCallIsAnsweredOnce) {
  ShellPage p;
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  // Nothing manages a PendingUpdate on this page, so this call fails on its state although its
  // probe is valid.
  auto no_state = p.call("async_echo", R"({"probe":{"host":"x"}})");
  auto bad_arg = p.call("async_nothing", R"({"n":-3})");
  auto thrown = p.call("async_boom", "{}");
  auto nothing = p.call("async_nothing", R"({"n":3})");
  for (auto* c : {&no_state, &bad_arg, &thrown, &nothing}) ASSERT_TRUE(d.invoke_dispatch(c->inv));
  // Joining first lets every task finish, so that a late second answer would be included in the
  // counts.
  pool.join();
  for (auto* c : {&no_state, &bad_arg, &thrown, &nothing}) EXPECT_EQ(p.answer(c->id).count, 1);
  EXPECT_EQ(p.answer(no_state.id).err,
            "state not managed for field `state` on command `async_echo`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(p.answer(bad_arg.id).err,
            "invalid args `n` for command `async_nothing`: invalid value: integer `-3`, expected u64");
  EXPECT_EQ(p.answer(thrown.id).err, "command `async_boom` failed: async kaput");
  EXPECT_EQ(p.answer(nothing.id).ok, bj::value(nullptr));
}

TEST(AsyncDispatch, LaterCallsMayBeAnsweredFirst) {
  ShellPage p;
  boost::asio::thread_pool pool(2);
  Dispatcher d(async_table(), pool.get_executor(), &render);
  // The gate must exist before the first dispatch, as its task may start at once and dereferences
  // the pointer. The pool's two threads let one task block while the other opens the gate.
  g_gate = std::make_shared<Gate>();
  auto first = p.call("wait_for_gate", "{}");
  auto second = p.call("open_gate", "{}");
  ASSERT_TRUE(d.invoke_dispatch(first.inv));  // returns at once, the task waits
  EXPECT_FALSE(p.answered(first.id));
  ASSERT_TRUE(d.invoke_dispatch(second.inv));
  EXPECT_EQ(p.answer(second.id).ok, bj::value("second"));
  EXPECT_EQ(p.answer(first.id).ok, bj::value("first"));
  // The answers alone do not show that the tasks have let go of the gate, so the pool is joined
  // before the pointer is reset.
  pool.join();
  g_gate.reset();
}

TEST(AsyncDispatch, ATaskDroppedUnrunIsStillAnswered) {
  ShellPage p;
  std::uint64_t id;
  {
    // This context is not run, so the task stays queued. At the end of the block the context is
    // destroyed last, after the call and the dispatcher, and the queued task goes with it; the
    // answer has to come from that.
    boost::asio::io_context never_run;
    Dispatcher d(async_table(), never_run.get_executor(), &render);
    auto c = p.call("async_nothing", R"({"n":1})");
    id = c.id;
    ASSERT_TRUE(d.invoke_dispatch(c.inv));
    EXPECT_FALSE(p.answered(id));
  }
  auto got = p.answer(id);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.err, "Command async_nothing ended without an answer");
}

TEST(AsyncDispatch, ARuntimeShutdownAnswersTheCallsStillRunning) {
  ShellPage p;
  platform::runtime::Runtime rt(2);
  Dispatcher d(async_table(), rt.executor(), &render);
  auto c = p.call("async_forever", "{}");
  ASSERT_TRUE(d.invoke_dispatch(c.inv));
  // Gives the task time to start and reach its timer, so that the shutdown meets a running call
  // and not a queued one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(p.answered(c.id));
  rt.shutdown();
  auto got = p.answer(c.id);
  EXPECT_EQ(got.count, 1);
  // A task that had started reports its cancellation, a different text from that of a task dropped
  // before it ran.
  EXPECT_EQ(got.err, "command `async_forever` was cancelled");
}

// --- pump registries --------------------------------------------------------

// A handle that reports its abort, to see when and how often a pump is stopped.
struct ProbeHandle {
  // Has to be set, since calling an empty std::function throws.
  std::function<void()> on_abort;
  void abort() const { on_abort(); }
};
using ProbePumps = PumpRegistry<struct ProbeTag, ProbeHandle>;

TEST(PumpRegistry, StopsOutsideItsLockAndReplacesADuplicate) {
  ProbePumps pumps;
  int stopped_a = 0, stopped_b = 0;
  // A size this test does not otherwise produce, so a stop callback that never ran would be
  // noticed.
  std::size_t seen_size = 99;
  // A stop that reaches back into the registry would deadlock if the lock
  // were held while stopping.
  pumps.insert("ctx", 1, ProbeHandle{[&] {
                 ++stopped_a;
                 seen_size = pumps.size();
               }});
  pumps.insert("ctx", 2, ProbeHandle{[&] { ++stopped_b; }});
  EXPECT_TRUE(pumps.stop("ctx", 1));
  EXPECT_EQ(stopped_a, 1);
  // Two pumps were registered and the callback saw one, so the entry is taken out before its
  // handle is stopped.
  EXPECT_EQ(seen_size, 1u);
  EXPECT_FALSE(pumps.contains("ctx", 1));
  EXPECT_FALSE(pumps.stop("ctx", 1));
  EXPECT_EQ(stopped_a, 1);

  int stopped_c = 0;
  pumps.insert("ctx", 2, ProbeHandle{[&] { ++stopped_c; }});
  EXPECT_EQ(stopped_b, 1);  // the old pump of id 2 was stopped
  EXPECT_EQ(pumps.size(), 1u);
  auto taken = pumps.remove("ctx", 2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(stopped_c, 0);  // removing does not stop; the caller does
  taken->abort();
  EXPECT_EQ(stopped_c, 1);
}

// An entry is identified by context and id together. If the id alone counted, the second insert
// would stop the first pump as a duplicate.
TEST(PumpRegistry, TheSameIdOfTwoContextsIsTwoPumps) {
  ProbePumps pumps;
  int stopped_a = 0, stopped_b = 0;
  pumps.insert("ctx-a", 1, ProbeHandle{[&] { ++stopped_a; }});
  pumps.insert("ctx-b", 1, ProbeHandle{[&] { ++stopped_b; }});
  EXPECT_EQ(stopped_a, 0);  // not a duplicate
  EXPECT_EQ(pumps.size(), 2u);
  EXPECT_TRUE(pumps.stop("ctx-b", 1));
  EXPECT_EQ(stopped_a, 0);
  EXPECT_EQ(stopped_b, 1);
  EXPECT_TRUE(pumps.contains("ctx-a", 1));
}

// A pump as it runs: a runtime task forwarding to a Channel until stopped.
platform::runtime::Task<void> forward_ticks(platform::shell::Channel ch) {
  // The loop has no exit of its own; an abort ends it at the timer wait. The channel is a
  // parameter and lives in the coroutine's frame, so it is released when the frame is destroyed.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (int i = 0;; ++i) {
    ch.send_now(i);
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(platform::runtime::use_task);
  }
}

TEST(PumpRegistry, StoppingARealPumpEndsItsChannel) {
  ShellPage p;
  platform::runtime::Runtime rt(2);
  ShellPumps pumps;
  auto task = platform::runtime::spawn(rt.executor(), forward_ticks(platform::shell::Channel(p.page, 9)), "pump");
  // The registry gets just the abort handle, while the test keeps the task and can wait for its
  // result after the stop.
  pumps.insert("ctx", 77, task.abort_handle());
  while (p.channel(9).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(pumps.stop("ctx", 77));
  auto r = task.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key, platform::runtime::kTaskAborted);
  // Once the task is gone its Channel sends the end marker, after every message.
  std::vector<bj::object> frames;
  // The wait on the task may return before the end marker has reached the page, so the frames are
  // polled for up to 1000 rounds of at least one millisecond. The empty check comes first because
  // back() on an empty vector is undefined.
  for (int i = 0; i < 1000 && (frames.empty() || !frames.back().contains("end")); ++i) {
    frames = p.channel(9);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().contains("end"));
  // The indices run from 0 without a gap, end marker included, so no message was lost or arrived
  // out of order.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].at("index"), bj::value(i));
  EXPECT_FALSE(pumps.contains("ctx", 77));
}

}  // namespace
}  // namespace k8s_app
