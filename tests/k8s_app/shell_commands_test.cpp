// The readers of the shell commands: the keystroke decoder and the shell
// request, object and array forms. The commands themselves run against the
// local test cluster in tests/k8s_app_cluster/shell_commands_cluster_test.cpp.
#include "k8s_app/shell_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "k8s_app/run_app.hpp"
#include "k8s_app/shell_page.hpp"
#include "platform/crypto.hpp"

namespace k8s_app {
namespace {

namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using k8s_core::ShellChunk;
using k8s_core::ShellStatus;

// Runs the shell pump against an in-process page, then checks the keystroke decoder, the request
// reader and the command table row by row. Each pump test builds a broadcast channel for output
// and a watch channel for status, moves both receivers into shell_pump and keeps the senders, so
// the test decides when data arrives and when the sources close. What the pump forwards is read
// back from the page's queue as JSON frames, under the callback id given to the Channel. The
// decoder and reader tests are tables of inputs and expected results and need no page.
ShellChunk chunk(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(ShellPump, ALaggingViewerContinuesWithTheOldestChunkStillHeld) {
  testing::ShellPage page;
  auto [out_tx, out_rx] = rt::broadcast::channel<ShellChunk>(k8s_core::kShellOutputChunks);
  auto [st_tx, st_rx] = rt::watch::channel<ShellStatus>(ShellStatus::connecting());
  // 100 chunks before the pump reads any: the oldest 36 are lost.
  for (int i = 0; i < 100; ++i) out_tx.send(chunk("c" + std::to_string(i)));
  // Spawned only after all the sends, so the receiver has already fallen behind when it first
  // reads. The numbers below rest on a capacity of 64: 100 - 64 = 36 chunks are lost.
  auto pump = rt::spawn(shell_pump(platform::shell::Channel(page.page, 7), std::move(out_rx), std::move(st_rx)),
                        "pump test");
  auto got = page.messages(7, 64);
  ASSERT_EQ(got.size(), 64u);
  // Oldest first: i = 0 expects "c36" and i = 63 expects "c99". The exact size above also shows
  // that the initial connecting status is not sent as a message.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(got[i].at("kind"), "output");
    EXPECT_EQ(got[i].at("base64"), bj::value(platform::crypto::base64_encode("c" + std::to_string(36 + i))));
  }
  // Later output and a status change still come through.
  out_tx.send(chunk("after"));
  st_tx.send(ShellStatus::running());
  // The page keeps what it has received, so this counts from the start: 64 old chunks, "after" and
  // the running status make 66.
  got = page.messages(7, 66);
  ASSERT_EQ(got.size(), 66u);
  // Both senders are still alive here, so the pump would go on waiting for more; it has to be
  // stopped by hand.
  pump.abort();
}

TEST(ShellPump, ReleasedSourcesGiveTheNewestStatusThenTheEnd) {
  testing::ShellPage page;
  auto [out_tx, out_rx] = rt::broadcast::channel<ShellChunk>(k8s_core::kShellOutputChunks);
  auto [st_tx, st_rx] = rt::watch::channel<ShellStatus>(ShellStatus::connecting());
  out_tx.send(chunk("last words"));
  st_tx.send(ShellStatus::running());
  // A watch channel holds one value, so this replaces running before the pump has read anything.
  st_tx.send(ShellStatus::failed("gone"));
  {
    // Moving the senders into this block destroys them at its closing brace. Both sources are thus
    // closed before the pump starts, with one chunk and one unread status still held.
    auto released_out = std::move(out_tx);
    auto released_status = std::move(st_tx);
  }
  auto pump = rt::spawn(shell_pump(platform::shell::Channel(page.page, 8), std::move(out_rx), std::move(st_rx)),
                        "pump test");
  // Join before reading the page: payloads() does not wait, and only a finished pump has queued
  // everything it will send.
  auto ended = rt::block_on(rt::executor(), pump.join());
  ASSERT_TRUE(ended) << ended.error().describe();  // it ended by itself
  auto got = page.payloads(8);
  ASSERT_EQ(got.size(), 2u);
  // Only the newest status, and the output held.
  std::size_t status_at = got[0].at("kind") == "status" ? 0 : 1;
  EXPECT_EQ(got[status_at].at("status"), (bj::value{{"state", "failed"}, {"message", "gone"}}));
  EXPECT_EQ(got[1 - status_at].at("base64"), bj::value(platform::crypto::base64_encode("last words")));
}

TEST(ShellPump, APageThatIsGoneEndsThePumpQuietly) {
  testing::ShellPage page;
  auto [out_tx, out_rx] = rt::broadcast::channel<ShellChunk>(k8s_core::kShellOutputChunks);
  auto [st_tx, st_rx] = rt::watch::channel<ShellStatus>(ShellStatus::connecting());
  // Closed before the pump starts, so none of its messages can be delivered.
  page.page->queue().close();
  auto pump = rt::spawn(shell_pump(platform::shell::Channel(page.page, 9), std::move(out_rx), std::move(st_rx)),
                        "pump test");
  // Gives the pump something to deliver. The senders stay in scope until after the join, so the
  // pump cannot end because its sources were released.
  out_tx.send(chunk("x"));
  auto ended = rt::block_on(rt::executor(), pump.join());
  EXPECT_TRUE(ended) << ended.error().describe();
}

TEST(ShellInputDecoder, Table) {
  struct Case {
    std::string text;
    // No value means the text is refused, which differs from an empty string: "" and "====" are
    // valid and decode to nothing.
    std::optional<std::string> bytes;
  };
  // Each character adds six bits and whole bytes are taken from the front. "aGk" is 26, 6, 36, or
  // 011010 000110 100100: that gives 0x68 0x69, "hi", and the last two bits are dropped. A lone
  // "a" is 011010, filled up to 01101000, 0x68.
  std::vector<Case> cases{
      {"aGk=", "hi"},
      {"aGk", "hi"},                    // padding optional
      {"aG k=", "hi"},                  // a space inside
      {"\taG\nk\f\r =", "hi"},          // every skipped character
      {"a=G=k", "hi"},                  // "=" anywhere
      {"a", std::string(1, '\x68')},    // a lone last value: its six bits, two zero bits
      {"", ""},
      {"====", ""},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"aGk@", std::nullopt},
      {"aG\vk", std::nullopt},          // vertical tab is not skipped
      {"aGk-", std::nullopt},           // the URL alphabet is not ours
      {"aGk_", std::nullopt},
      {"\xc3\xa4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_shell_input(c.text), c.bytes) << "text: " << c.text;
}

TEST(ShellRequestReader, ObjectAndArrayForms) {
  auto read = [](std::string_view json) { return shell_request_from_json(bj::parse(json)); };
  // The unknown key "x" is there to show that extra fields are ignored.
  auto full = read(R"({"namespace":"n","pod":"p","container":"c","command":["sh","-i"],"cols":100,"rows":30,"x":1})");
  ASSERT_TRUE(full) << full.error().describe();
  EXPECT_EQ(*full, (k8s_core::ShellRequest{"n", "p", "c", std::vector<std::string>{"sh", "-i"}, 100, 30}));

  auto defaults = read(R"({"namespace":"n","pod":"p","container":null})");
  ASSERT_TRUE(defaults);
  // A null container and a missing command both read as no value, and a missing size becomes 80
  // columns by 24 rows.
  EXPECT_EQ(*defaults, (k8s_core::ShellRequest{"n", "p", std::nullopt, std::nullopt, 80, 24}));

  // Elements go by position: namespace, pod, container, command, cols, rows. 0 and 65535 are the
  // ends of the u16 range and both are accepted.
  auto array = read(R"(["n","p",null,["bash"],0,65535])");
  ASSERT_TRUE(array) << array.error().describe();
  EXPECT_EQ(*array, (k8s_core::ShellRequest{"n", "p", std::nullopt, std::vector<std::string>{"bash"}, 0, 65535}));
  // Elements may be left off the end; only the first two are required.
  auto short_array = read(R"(["n","p"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->cols, 80);
  EXPECT_EQ(short_array->rows, 24);
}

TEST(ShellRequestReader, ReadingErrors) {
  struct Case {
    std::string json;
    std::string cause;
  };
  // Null is refused for command, cols and rows, though container accepts it. 65536 and -1 lie one
  // step outside the u16 range, and the seven-element array is one longer than the form allows.
  std::vector<Case> cases{
      {R"({"pod":"p"})", "missing field `namespace`"},
      {R"({"namespace":"n"})", "missing field `pod`"},
      {R"({"namespace":"n","pod":"p","command":null})", "invalid type: null, expected a sequence (`command`)"},
      {R"({"namespace":"n","pod":"p","cols":null})", "invalid type: null, expected u16 (`cols`)"},
      {R"({"namespace":"n","pod":"p","rows":null})", "invalid type: null, expected u16 (`rows`)"},
      {R"({"namespace":"n","pod":"p","cols":65536})", "invalid value: integer `65536`, expected u16 (`cols`)"},
      {R"({"namespace":"n","pod":"p","rows":-1})", "invalid value: integer `-1`, expected u16 (`rows`)"},
      {R"({"namespace":"n","pod":"p","container":5})", "invalid type: integer `5`, expected a string (`container`)"},
      {R"({"namespace":"n","pod":"p","command":["sh",1]})", "(`command`)"},
      {R"(["n"])", "missing field `pod`"},
      {R"(["n","p",null,null,80,24])", "invalid type: null, expected a sequence (`command`)"},
      {R"(["n","p",null,["sh"],80,24,0])", "invalid length 7, expected at most 6 elements"},
      {R"("n/p")", "invalid type: expected the shell request as a map or a sequence"},
  };
  for (const auto& c : cases) {
    auto r = shell_request_from_json(bj::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    // A substring match, so a row can pin just part of the text, as the command with a number in
    // it does by naming only the field.
    EXPECT_NE(r.error().detail.find(c.cause), std::string::npos) << c.json << " -> " << r.error().detail;
  }
}

TEST(ShellCommands, RowsOfTheTable) {
  auto table = build_command_table();
  struct Row {
    std::string name;
    Mode mode;
    std::vector<ParamInfo> reads;
  };
  // The parameters are compared as ordered lists, so reordering a command's parameters fails here
  // just as a changed name or type does.
  std::vector<Row> rows{
      {"start_shell", Mode::Async,
       {{"state", "AppState", true}, {"pumps", "ShellPumps", true}, {"context", "text", false},
        {"request", "ShellRequest", false}, {"channel", "Channel", false}}},
      {"write_shell", Mode::Sync,
       {{"state", "AppState", true}, {"context", "text", false}, {"session", "u64", false}, {"base64", "text", false}}},
      {"resize_shell", Mode::Sync,
       {{"state", "AppState", true}, {"context", "text", false}, {"session", "u64", false}, {"cols", "u16", false},
        {"rows", "u16", false}}},
      {"shell_scrollback", Mode::Sync,
       {{"state", "AppState", true}, {"context", "text", false}, {"session", "u64", false}}},
      {"stop_shell", Mode::Sync,
       {{"state", "AppState", true}, {"pumps", "ShellPumps", true}, {"context", "text", false},
        {"session", "u64", false}}},
  };
  for (const auto& r : rows) {
    const CommandRow* row = table->find(r.name);
    ASSERT_NE(row, nullptr) << r.name;
    EXPECT_EQ(row->mode, r.mode) << r.name;
    EXPECT_EQ(row->module, "k8s_app_lib::shell") << r.name;
    EXPECT_EQ(row->reads, r.reads) << r.name;
  }
  // Covers the whole built table, not just the five rows above.
  EXPECT_TRUE(table->duplicates().empty());
}

}  // namespace
}  // namespace k8s_app
