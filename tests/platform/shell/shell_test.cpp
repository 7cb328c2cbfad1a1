/*
 * Checks the bridge between a page and its Shell without a browser. Calls enter through invoke or
 * handle_frame, handlers and plugins run inside that call, and answers, channel messages and
 * events land as JSON text in the page's queue, which the tests pop and compare as parsed values.
 * Completions of channel sends are bound to the fixture's io_context, which runs only when a test
 * polls it, so the test decides when they are seen. Reading the queue matters for more than the
 * comparison, as it frees the room that waiting channel sends need.
 */
#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "platform/shell/plugins.hpp"

namespace platform::shell {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A page whose frames the test reads straight from its queue.
struct ShellTest : ::testing::Test {
  asio::io_context io;
  Shell shell{io.get_executor()};
  std::shared_ptr<PageLink> page = shell.open_page("http://127.0.0.1:1/");

  // Runs the work that is ready, then empties the queue, so each call returns just the frames
  // added since the previous one. The restart is needed because a poll that runs out of work
  // leaves the context stopped, and a stopped context runs nothing more. Only the fixture's own
  // page is read; tests that open a second page pop its queue themselves.
  std::vector<bj::value> frames() {
    io.restart();
    io.poll();
    std::vector<bj::value> out;
    while (auto f = page->queue().try_pop()) out.push_back(bj::parse(*f));
    return out;
  }
  void call(std::uint64_t id, std::string cmd, bj::value args = bj::object()) {
    shell.invoke(page, id, std::move(cmd), std::move(args));
  }
};

// Expected frames are compared as parsed values, so neither the order of the keys nor a signed or
// unsigned reading of the id matters.
bj::value ok(std::uint64_t id, bj::value v) { return bj::object{{"id", id}, {"ok", std::move(v)}}; }
bj::value err(std::uint64_t id, std::string_view text) { return bj::object{{"id", id}, {"err", text}}; }

TEST_F(ShellTest, UnknownCommandsAreRejectedWithTheShellsText) {
  call(1, "no_such_command");
  shell.set_command_handler([](Invocation& inv) {
    // False passes the command on, and with nobody taking it the shell answers that it was not
    // found. The comparison is exact, so Known in call 3 is not known.
    if (inv.command() != "known") return false;
    inv.reply().resolve(inv.args());
    return true;
  });
  call(2, "known", bj::object{{"x", 1}});
  call(3, "Known");
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(1, "Command no_such_command not found"), ok(2, bj::object{{"x", 1}}),
                                              err(3, "Command Known not found")}));
}

TEST_F(ShellTest, EveryCallIsAnsweredExactlyOnce) {
  std::optional<Reply> kept;
  // Four ways to treat a call. The copies of a Reply share one answer: the first resolve or reject
  // counts, and when the last copy goes without one, an error is written in its place, so even the
  // call to drop is answered.
  shell.set_command_handler([&](Invocation& inv) {
    if (inv.command() == "drop") return true;  // takes the call and loses it
    if (inv.command() == "throw") throw std::runtime_error("boom");
    if (inv.command() == "twice") {
      inv.reply().resolve(1);
      inv.reply().resolve(2);
      return true;
    }
    kept = inv.reply();  // answered later, from a copy
    return true;
  });
  call(1, "drop");
  call(2, "throw");
  call(3, "twice");
  call(4, "later");
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(1, "Command drop ended without an answer"),
                                              err(2, "Command throw failed: boom"), ok(3, 1)}));
  kept->reject("late failure");
  kept.reset();
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(4, "late failure")}));
}

TEST_F(ShellTest, StatesAreManagedOncePerType) {
  struct A { int v; };
  struct B { int v; };
  EXPECT_EQ(shell.state<A>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(shell.manage(std::make_shared<A>(A{2})));  // the first stays
  EXPECT_TRUE(shell.manage(std::make_shared<B>(B{3})));
  EXPECT_EQ(shell.state<A>()->v, 1);
  EXPECT_EQ(shell.state<B>()->v, 3);
}

// Admission is checked before the lookup of the plugin and its command. A refused name therefore
// gets the same kind of text whether it exists (wipe) or not (absent|close), and only an admitted
// name can learn that nothing implements it.
TEST_F(ShellTest, PluginCommandsOutsideTheAdmittedSetAreRefusedBeforeThePluginRuns) {
  int runs = 0;
  Plugin p;
  p.name = "demo";
  p.commands["open"] = [&](Invocation& inv) { ++runs; inv.reply().resolve("opened"); };
  p.commands["wipe"] = [&](Invocation& inv) { ++runs; inv.reply().resolve("wiped"); };
  shell.register_plugin(std::move(p));
  shell.admit({"plugin:demo|open", "plugin:demo|missing", "plugin:absent|open"});
  call(1, "plugin:demo|open");
  call(2, "plugin:demo|wipe");
  call(3, "plugin:demo|missing");
  call(4, "plugin:absent|open");
  call(5, "plugin:demo");
  call(6, "plugin:absent|close");
  EXPECT_EQ(runs, 1);
  auto f = frames();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], ok(1, "opened"));
  EXPECT_EQ(f[1], err(2, "plugin:demo|wipe not allowed: no permission granted to the page admits it"));
  // Admitted, but nothing here implements them.
  EXPECT_EQ(f[2], err(3, "not supported on this platform"));
  EXPECT_EQ(f[3], err(4, "not supported on this platform"));
  EXPECT_EQ(f[4], err(5, "plugin:demo not allowed: no permission granted to the page admits it"));
  EXPECT_EQ(f[5], err(6, "plugin:absent|close not allowed: no permission granted to the page admits it"));
}

TEST_F(ShellTest, ChannelMessagesCarryRunningIndicesAndEndWithTheLastCopy) {
  std::optional<Channel> kept;
  shell.set_command_handler([&](Invocation& inv) {
    // The channel argument must carry the __CHANNEL__: prefix before the id; the bare 77 of call 2
    // comes back as an error, which the handler turns into a rejection.
    auto ch = inv.channel("channel");
    if (!ch) {
      inv.reply().reject(ch.error().key);
      return true;
    }
    ch->send_now("a");
    kept = *ch;  // a copy outlives the call
    inv.reply().resolve(nullptr);
    return true;
  });
  call(1, "stream", bj::object{{"channel", "__CHANNEL__:77"}});
  call(2, "stream", bj::object{{"channel", "77"}});
  kept->send_now("b");
  EXPECT_EQ(kept->next_index(), 2u);
  // Dropping the last copy sends the end frame, which takes the next index itself: a is 0, b is 1,
  // the end is 2.
  kept.reset();
  auto f = frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (bj::value{{"cb", 77}, {"payload", {{"index", 0}, {"message", "a"}}}}));
  EXPECT_EQ(f[1], ok(1, nullptr));
  EXPECT_EQ(f[2], err(2, "bridge.channelArg"));
  EXPECT_EQ(f[3], (bj::value{{"cb", 77}, {"payload", {{"index", 1}, {"message", "b"}}}}));
  EXPECT_EQ(f[4], (bj::value{{"cb", 77}, {"payload", {{"index", 2}, {"end", true}}}}));
}

// Taking an index and queueing its frame have to be one step for all senders. Otherwise one thread
// could take 7, the other take 8 and queue it first, and the page would see 8 before 7.
TEST_F(ShellTest, ConcurrentSendersOfOneChannelNeverReorderIndices) {
  Channel ch(page, 5);
  auto sender = [&] {
    for (int i = 0; i < 2000; ++i) ch.send_now(i);
  };
  std::thread t1(sender), t2(sender);
  t1.join();
  t2.join();
  std::uint64_t expect = 0;
  // Strict order in the queue, from 0 to 3999. The channel is still alive here, so no end frame
  // adds an index of its own.
  for (auto& f : frames()) EXPECT_EQ(f.at("payload").at("index").to_number<std::uint64_t>(), expect++);
  EXPECT_EQ(expect, 4000u);
}

TEST_F(ShellTest, SendsAfterThePageIsGoneAreDiscardedWithoutError) {
  Channel ch(page, 5);
  shell.close_page(page);
  std::optional<bool> sent;
  ch.async_send("late", asio::bind_executor(io, [&](bool ok) { sent = ok; }));
  io.poll();
  EXPECT_EQ(sent, false);
  Reply r(page, 1, "gone");
  r.resolve("nobody listens");  // logged and dropped
  EXPECT_TRUE(frames().empty());
}

// A message text shared by several channels (one batch for every view of a
// watch) travels in each channel's own envelope and index order, counts
// against the page's bound like any frame, and a JSON answer written as text
// arrives as the same answer a value would make.
TEST_F(ShellTest, SharedMessageTextsAndTextAnswersArriveAsValues) {
  auto text = std::make_shared<const std::string>(R"({"kind":"rows","events":[{"type":"reset"}]})");
  Channel a(page, 3), b(page, 4);
  std::vector<bool> done;
  auto note = asio::bind_executor(io, [&](bool ok) { done.push_back(ok); });
  a.async_send("first", note);
  a.async_send_text(text, note);
  b.async_send_text(text, note);
  io.poll();
  // Bytes are counted per queued frame, so the shared text counts twice although both channels
  // were given the same string: 43 bytes of text and 41 of envelope for each of the two, plus 48
  // for the first message, make 216.
  EXPECT_EQ(page->queue().queued_bytes(),
            2 * (text->size() + std::string(R"({"cb":3,"payload":{"index":1,"message":}})").size()) +
                std::string(R"({"cb":3,"payload":{"index":0,"message":"first"}})").size());
  Reply(page, 9, "rows").resolve(JsonText{R"([{"key":"k"}])"});
  const bj::value shared = bj::parse(*text);
  EXPECT_EQ(frames(), (std::vector<bj::value>{
                          {{"cb", 3}, {"payload", {{"index", 0}, {"message", "first"}}}},
                          {{"cb", 3}, {"payload", {{"index", 1}, {"message", shared}}}},
                          {{"cb", 4}, {"payload", {{"index", 0}, {"message", shared}}}},
                          ok(9, bj::array{bj::object{{"key", "k"}}}),
                      }));
  EXPECT_EQ(done, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(page->queue().queued_bytes(), 0u);
}

TEST_F(ShellTest, ChannelSendersWaitForAFullPage) {
  // A bound of 64 bytes is less than one frame: 42 bytes of quoted text and 41 of envelope make
  // 83. An empty queue still takes such a frame, since otherwise it could never be sent, and the
  // bound holds back the sends after it.
  auto slow = shell.open_page("http://127.0.0.1:1/", 64);
  Channel ch(slow, 1);
  std::vector<bool> done;
  for (int i = 0; i < 3; ++i)
    ch.async_send(bj::value(std::string(40, 'x')), asio::bind_executor(io, [&](bool ok) { done.push_back(ok); }));
  io.poll();
  EXPECT_EQ(done.size(), 1u);  // the others wait for the page to read
  slow->queue().try_pop();
  io.restart();
  io.poll();
  EXPECT_EQ(done.size(), 2u);
  shell.close_page(slow);
  io.restart();
  io.poll();
  EXPECT_EQ(done, (std::vector<bool>{true, true, false}));
}

// Sending without waiting uses a channel index only for a message the page's
// queue took; a refused one leaves the order to the waiting send that
// follows it.
TEST_F(ShellTest, ChannelSendsWithoutWaitingKeepTheIndicesGapless) {
  using S = Channel::SendNow;
  // Each frame here has 83 bytes, so one fits into 120 and two, at 166, do not.
  auto slow = shell.open_page("http://127.0.0.1:1/", 120);
  Channel ch(slow, 1);
  // The quotes are part of the text, because it goes into the envelope as finished JSON.
  auto text = std::make_shared<const std::string>('"' + std::string(40, 'x') + '"');
  EXPECT_EQ(ch.try_send_text(text), S::Sent);
  EXPECT_EQ(ch.try_send_text(text), S::Full);  // a second one would pass the bound
  // Still 1, as the refused send used no index. Had it taken 1, the page would see a gap, with the
  // next message numbered 2.
  EXPECT_EQ(ch.next_index(), 1u);
  std::vector<bool> done;
  ch.async_send_text(text, asio::bind_executor(io, [&](bool ok) { done.push_back(ok); }));
  io.poll();
  EXPECT_TRUE(done.empty());
  std::vector<std::uint64_t> indices;
  auto read_one = [&] {
    auto f = slow->queue().try_pop();
    ASSERT_TRUE(f.has_value());
    auto v = bj::parse(*f);
    EXPECT_EQ(v.at("payload").at("message"), bj::value(std::string(40, 'x')));
    indices.push_back(v.at("payload").at("index").to_number<std::uint64_t>());
  };
  read_one();
  io.restart();
  io.poll();
  EXPECT_EQ(done, (std::vector<bool>{true}));
  EXPECT_EQ(ch.try_send_text(text), S::Full);  // the admitted one still fills the page
  read_one();
  EXPECT_EQ(ch.try_send_text(text), S::Sent);
  read_one();
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2}));
  shell.close_page(slow);
  EXPECT_EQ(ch.try_send_text(text), S::Gone);
  Channel ended(page, 2);
  ended.close();
  EXPECT_EQ(ended.try_send_text(text), S::Gone);
}

TEST_F(ShellTest, EventsReachTheListenersOfEveryPageUntilUnlistened) {
  shell.register_plugin(event_plugin());
  shell.admit({"plugin:event|listen", "plugin:event|unlisten"});
  auto other = shell.open_page("http://127.0.0.1:1/");
  call(1, "plugin:event|listen", bj::object{{"event", "contexts-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 10}});
  shell.invoke(other, 1, "plugin:event|listen", bj::object{{"event", "contexts-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  auto f = frames();
  ASSERT_EQ(f.size(), 1u);
  std::uint64_t event_id = f[0].at("ok").to_number<std::uint64_t>();
  // Takes the answer to the listen call out of the way, so that the next pop from this queue can
  // only be the event.
  ASSERT_TRUE(other->queue().try_pop());

  shell.emit("contexts-changed", bj::object{{"n", 1}});
  shell.emit("update-available", nullptr);  // nobody listens
  EXPECT_EQ(frames(), (std::vector<bj::value>{bj::value{
                          {"cb", 10}, {"payload", {{"event", "contexts-changed"}, {"id", event_id}, {"payload", {{"n", 1}}}}}}}));
  ASSERT_TRUE(other->queue().try_pop());

  call(2, "plugin:event|unlisten", bj::object{{"event", "contexts-changed"}, {"eventId", event_id}});
  shell.close_page(other);  // a gone page's listeners go with it
  EXPECT_EQ(shell.listener_count(), 0u);
  shell.emit("contexts-changed", nullptr);
  EXPECT_EQ(frames(), (std::vector<bj::value>{ok(2, nullptr)}));

  call(3, "plugin:event|listen", bj::object{{"event", "x"}, {"handler", "not a number"}});
  EXPECT_EQ(frames()[0].at("err").as_string(),
            "invalid args `handler` for command `plugin:event|listen`: expected the callback id as a whole number");
}

TEST_F(ShellTest, MalformedFramesAreDroppedWithoutRunningAnything) {
  int runs = 0;
  shell.set_command_handler([&](Invocation&) {
    ++runs;
    return false;
  });
  // Broken JSON, no id, a negative id and a non-object: none gives an id to answer to, so the
  // page's queue stays empty.
  for (const char* text : {"{", R"({"cmd":"x"})", R"({"id":-4,"cmd":"x"})", "[]"}) shell.handle_frame(page, text);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(frames().empty());
  // With a readable id the call is answered with the fault, still running nothing.
  shell.handle_frame(page, R"({"id":1,"cmd":null})");
  shell.handle_frame(page, R"({"id":2,"cmd":""})");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(1, "invalid bridge message: `cmd` is not a string"),
                                              err(2, "invalid bridge message: `cmd` is empty")}));
  shell.handle_frame(page, R"({"id":8,"cmd":"y"})");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(8, "Command y not found")}));
}

TEST_F(ShellTest, BrowserDialogsAnswerFromTheTestQueueOnlyWhenSwitchedOn) {
  auto off = std::make_shared<BrowserDialogs>(false);
  auto on = std::make_shared<BrowserDialogs>(true);
  EXPECT_FALSE(off->queue_answer("open", "/tmp/a"));
  EXPECT_FALSE(on->queue_answer("message", "x"));
  EXPECT_TRUE(on->queue_answer("save", "/tmp/b"));
  // Each dialog call answers through the Reply it is given. One queued path serves one call, so
  // the second save finds nothing.
  Reply r1(page, 1, "plugin:dialog|open"), r2(page, 2, "plugin:dialog|save"), r3(page, 3, "plugin:dialog|save");
  off->file_dialog("open", bj::object(), r1);
  on->file_dialog("save", bj::object(), r2);
  on->file_dialog("save", bj::object(), r3);  // the queue is used up
  EXPECT_EQ(frames(), (std::vector<bj::value>{err(1, kDialogUnavailable), ok(2, "/tmp/b"), err(3, kDialogUnavailable)}));
}

}  // namespace
}  // namespace platform::shell
