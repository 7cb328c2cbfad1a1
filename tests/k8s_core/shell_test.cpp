// Shells without a cluster: the default command, the end texts, the
// scrollback bound, sealing at close, and the registry's ways with unknown
// ids and a failed exec. The exec itself runs against the local test cluster
// in tests/k8s_app_cluster/shell_commands_cluster_test.cpp.
#include "k8s_core/shell.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <set>
#include <string>

#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using namespace std::chrono_literals;

using orvu_test::offline_client;

// The next status the receiver has not seen, within 20 s.
std::optional<ShellStatus> next_status(rt::watch::Receiver<ShellStatus>& rx) {
  // The receiver goes in as a pointer argument, which is copied into the coroutine frame; a
  // capture would live in the closure object instead. block_on holds this function until the task
  // is done, so the pointer stays good.
  auto r = rt::block_on(rt::executor(), [](rt::watch::Receiver<ShellStatus>* rx) -> rt::Task<std::optional<ShellStatus>> {
    // Two layers come back: an empty outer one is a wait that ran out of time, an empty inner one
    // a change that gave no status. Both become nullopt, so callers assert on the result before
    // they read it.
    auto got = co_await rt::timeout(20s, rx->changed());
    if (!got || !*got) co_return std::nullopt;
    co_return **got;
  }(&rx));
  return r ? *r : std::nullopt;
}

// TERM falls back to xterm-256color when it is unset, empty or "dumb". Both starts use exec, so
// the interactive shell takes the place of the script's own process, and /bin/sh -i is reached
// when bash is not found.
TEST(Shell, DefaultCommandIsTheScriptByteForByte) {
  auto cmd = default_shell_command();
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "/bin/sh");
  EXPECT_EQ(cmd[1], "-c");
  EXPECT_EQ(cmd[2],
            "export TERM=${TERM:-xterm-256color}; [ \"$TERM\" = dumb ] && export TERM=xterm-256color; if command -v "
            "bash >/dev/null 2>&1; then exec bash -i; fi; exec /bin/sh -i");
  EXPECT_EQ(cmd[2].size(), 161u);
}

TEST(Shell, StatusJson) {
  EXPECT_EQ(bj::serialize(to_json(ShellStatus::connecting())), R"({"state":"connecting"})");
  EXPECT_EQ(bj::serialize(to_json(ShellStatus::running())), R"({"state":"running"})");
  EXPECT_EQ(bj::serialize(to_json(ShellStatus::ended())), R"({"state":"ended"})");
  EXPECT_EQ(bj::serialize(to_json(ShellStatus::failed("x \"y\""))), R"({"state":"failed","message":"x \"y\""})");
}

// 403 and 404 give fixed texts and drop the server's message; the other cases show the error's own
// text.
TEST(Shell, ExecErrorTexts) {
  // An empty message turns into "HTTP " plus the code, which is what the 500 case expects back.
  auto status = [](std::string code, std::string message) {
    return platform::Error::make("kube.status", {{"code", code}, {"reason", "R"}, {"message", message}},
                                 message.empty() ? "HTTP " + code : message);
  };
  struct Case {
    const char* name;
    platform::Error error;
    std::string want;
  };
  std::vector<Case> cases{
      {"403", status("403", "pods \"p\" is forbidden: ..."), "keine Berechtigung fuer exec in diesem Pod"},
      {"404", status("404", "pods \"p\" not found"), "Pod oder Container nicht gefunden"},
      {"400 with the server's words", status("400", "container c is not valid for pod p"),
       "container c is not valid for pod p"},
      {"500 without a message", status("500", ""), "HTTP 500"},
      {"a connection error", platform::Error::make("http.connect", {}, "connection refused"), "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_error_text(c.error), c.want) << c.name;
}

// The hint follows the unchanged detail after a blank line. A plain exit code such as 3 gets no
// hint, since a command did run there.
TEST(Shell, CompletionErrorTextsAndTheDistrolessHint) {
  const std::string hint = "\n\nDas Image enthaelt vermutlich keine Shell (distroless).";
  struct Case {
    std::string detail;
    bool hinted;
  };
  std::vector<Case> cases{
      {"stat /bin/sh: no such file or directory", true},
      {"exec: \"bash\": executable file not found in $PATH", true},
      {"bash: not found", true},
      {"Not Found", false},  // the match is case-sensitive
      {"No such file", false},
      {"command terminated with exit code 3", false},
  };
  for (const auto& c : cases) {
    auto e = platform::Error::make("kube.execFailed", {{"reason", "x"}, {"message", c.detail}}, c.detail);
    EXPECT_EQ(completion_error_text(e), c.detail + (c.hinted ? hint : "")) << c.detail;
  }
}

TEST(Shell, IdsNeverRepeatAndLogAsShellN) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(next_shell_id()).second);
  EXPECT_EQ(shell_log_id(3), "shell-3");
}

TEST(Shell, ScrollbackKeepsExactlyTheLast131072Bytes) {
  auto [in_tx, in_rx] = rt::queue::unbounded_channel<std::string>();
  auto [rs_tx, rs_rx] = rt::queue::unbounded_channel<TerminalSize>();
  ShellSession s("ns", "pod", std::move(in_tx), std::move(rs_tx));
  EXPECT_EQ(s.scrollback(), "");
  // 200 KiB in chunks of 8,192 bytes, each chunk's bytes telling its position.
  std::string all;
  // 25 chunks make 204,800 bytes; with the bound at 131,072 the first 73,728 bytes, nine chunks,
  // must be gone.
  for (std::size_t i = 0; i < 200 * 1024; i += 8192) {
    std::string chunk(8192, '\0');
    // The product with 31 alone repeats after 256 bytes. The slow term with 251 shifts the
    // pattern, so a window that is off by 256 bytes does not compare equal.
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(((i + j) * 31 + (i + j) / 251) & 0xFF);
    s.append_output(chunk);
    all += chunk;
  }
  std::string sb = s.scrollback();
  ASSERT_EQ(sb.size(), kShellScrollback);
  EXPECT_EQ(sb, all.substr(all.size() - kShellScrollback));
  // Each further chunk of n bytes drops exactly the n oldest.
  s.append_output("abc");
  all += "abc";
  EXPECT_EQ(s.scrollback(), all.substr(all.size() - kShellScrollback));
  // One chunk larger than the bound keeps its own last bytes.
  std::string huge(kShellScrollback + 10, 'z');
  // Of the bound plus ten bytes the first ten fall away, so index 10 becomes index 0 of the
  // scrollback.
  huge[10] = 'A';
  s.append_output(huge);
  sb = s.scrollback();
  ASSERT_EQ(sb.size(), kShellScrollback);
  EXPECT_EQ(sb[0], 'A');
}

TEST(Shell, InputAndResizeNeverWaitAndStopWithThePumps) {
  auto [in_tx, in_rx] = rt::queue::unbounded_channel<std::string>();
  auto [rs_tx, rs_rx] = rt::queue::unbounded_channel<TerminalSize>();
  ShellSession s("ns", "pod", std::move(in_tx), std::move(rs_tx));
  // The test holds the receiving end and reads nothing from it, so the writes pile up as 10,000
  // separate entries.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(s.write("k"));  // far beyond any bounded queue's room
  EXPECT_TRUE(s.resize({100, 30}));
  EXPECT_EQ(in_rx.size(), 10000u);
  {
    // The receiver moves into this inner scope and is destroyed at its closing brace, as when a
    // pump ends. From then on write reports false.
    auto gone = std::move(in_rx);
  }
  EXPECT_FALSE(s.write("k"));
}

TEST(Shell, SealingEndsARunningShellAndDropsLaterStatuses) {
  auto [in_tx, in_rx] = rt::queue::unbounded_channel<std::string>();
  auto [rs_tx, rs_rx] = rt::queue::unbounded_channel<TerminalSize>();
  ShellSession s("ns", "pod", std::move(in_tx), std::move(rs_tx));
  s.publish(ShellStatus::running());
  // Sealing turns running into ended and locks it; the publish that follows is dropped without an
  // error.
  s.seal_ended();
  EXPECT_EQ(s.status(), ShellStatus::ended());
  s.publish(ShellStatus::failed("late"));  // the task's last word after the close
  EXPECT_EQ(s.status(), ShellStatus::ended());

  // A shell already at its end keeps its status.
  auto [in2, in2_rx] = rt::queue::unbounded_channel<std::string>();
  auto [rs2, rs2_rx] = rt::queue::unbounded_channel<TerminalSize>();
  ShellSession f("ns", "pod", std::move(in2), std::move(rs2));
  // Failed is a final state too. If the seal replaced it, the reason "boom" would be lost.
  f.publish(ShellStatus::failed("boom"));
  f.seal_ended();
  EXPECT_EQ(f.status(), ShellStatus::failed("boom"));
}

TEST(ShellRegistry, RefusedExecFailsAndUnknownIdsAreNoErrors) {
  ShellRegistry reg(offline_client(), "ctx");
  // open does not report the refusal itself: the id is registered, and the failure arrives through
  // the status receiver.
  auto opened = reg.open(ShellRequest{"ns", "pod", std::nullopt, std::nullopt, 80, 24});
  EXPECT_TRUE(reg.contains(opened.id));
  auto st = next_status(opened.status);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ShellStatus::State::Failed);
  EXPECT_FALSE(st->message.empty());
  // The ended shell stays with its status and its (empty) scrollback.
  EXPECT_EQ(reg.scrollback(opened.id), std::optional<std::string>(""));
  EXPECT_EQ(reg.scrollback(opened.id + 1000), std::nullopt);
  // No result is looked at here; the calls pass by coming back without an exception.
  reg.write(opened.id + 1000, "x");
  reg.resize(opened.id + 1000, {1, 1});
  reg.stop(opened.id);
  EXPECT_FALSE(reg.contains(opened.id));
  reg.stop(opened.id);  // twice: nothing
  reg.write(opened.id, "x");
  EXPECT_EQ(reg.size(), 0u);
  // The workers' per-thread TLS state goes with their threads.
  rt::Runtime::shutdown_global();
}

TEST(ShellRegistry, AnOpenAfterCloseFailsWithTheUnknownContextText) {
  ShellRegistry reg(offline_client(), "ctx-1");
  reg.close();
  // A closed registry still hands out an id and a status receiver but keeps no session under that
  // id. The failure text carries the registry's own context name.
  auto opened = reg.open(ShellRequest{"ns", "pod", std::nullopt, std::nullopt, 80, 24});
  EXPECT_FALSE(reg.contains(opened.id));
  auto st = next_status(opened.status);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ShellStatus::failed(orvu_transport::translate("error.unknownContext", {{"context", "ctx-1"}})));
}

}  // namespace
}  // namespace k8s_core
