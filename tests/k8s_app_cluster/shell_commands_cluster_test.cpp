// Container shells from the outside: the real program in --serve mode, driven
// through the command bridge as the page drives it, against the local test
// cluster, whose node agent runs each exec as a real process (in a PTY for a
// terminal) in containers/NS/POD/CONTAINER/. Images: the default one (bash,
// stty, cat), one with only sh, echo and cat, one with no tools at all.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/crypto.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using Clock = std::chrono::steady_clock;

const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_CONTAINER_ROOT") &&
                             orvu_test::cluster()->vars.contains("CLUSTER_AUDIT_LOG");
  return usable ? orvu_test::cluster() : nullptr;
}

const std::string kDistrolessHint = "\n\nDas Image enthaelt vermutlich keine Shell (distroless).";
const std::string kEndedAtOnce =
    "Die Shell hat sich sofort beendet \u2014 enthaelt das Image ueberhaupt eine? Distroless-Images haben keine; ein "
    "anderes Startkommando kann helfen.";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pods of this test process, made once: "tools" with a container per
// image, "two" with two containers; in a namespace of the process's own.
struct Pods {
  std::string ns = orvu_test::unique_name("orvu-shell");
  std::string sh_image = "registry.example/orvu-shell-sh-" + std::to_string(::getpid()) + ":1";
  std::string bare_image = "registry.example/orvu-shell-bare-" + std::to_string(::getpid()) + ":1";
  fs::path root;  // containers/NS

  Pods() {
    const auto& c = *cluster();
    const std::string image = (fs::path(ORVU_SOURCE_DIR) / "tests/cluster/image").string();
    orvu_test::shell(image + " " + c.dir.string() + " " + sh_image + " sh echo cat 2>&1");
    orvu_test::shell(image + " " + c.dir.string() + " " + bare_image + " 2>&1");
    const std::string node = orvu_test::first_node(c);
    orvu_test::apply_manifest(c, "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n---\n" +
                                     "apiVersion: v1\nkind: Pod\nmetadata: {name: tools, namespace: " + ns + "}\n" +
                                     "spec:\n  nodeName: " + node + "\n  containers:\n" +
                                     "  - {name: main, image: registry.example/app:1}\n" +
                                     "  - {name: only-sh, image: \"" + sh_image + "\"}\n" +
                                     "  - {name: bare, image: \"" + bare_image + "\"}\n---\n" +
                                     "apiVersion: v1\nkind: Pod\nmetadata: {name: two, namespace: " + ns + "}\n" +
                                     "spec:\n  nodeName: " + node + "\n  containers:\n" +
                                     "  - {name: a, image: registry.example/app:1}\n" +
                                     "  - {name: b, image: registry.example/app:1}\n");
    c.kubectl("wait -n " + ns + " --for=condition=Ready pod/tools pod/two --timeout=60s");
    root = fs::path(c.vars.at("CLUSTER_CONTAINER_ROOT")) / ns;
  }
  ~Pods() { cluster()->try_kubectl("delete namespace " + ns + " --wait=false"); }
};

const Pods& pods() {
  static Pods p;
  return p;
}

// The program with the cluster's kubeconfig; the texts below are the German
// ones unless a test switches.
struct App : orvu_test::ServedApp {
  explicit App(std::vector<std::pair<std::string, std::string>> env = {})
      : ServedApp(cluster()->dir / "kubeconfig", std::move(env)) {}
};

// One shell as the page sees it: its channel, id, the output so far and the
// statuses in the order they came.
struct Shell {
  std::uint64_t callback = 0;
  std::uint64_t id = 0;
  std::string out;
  std::vector<bj::value> statuses;

  std::string state() const {
    return statuses.empty() ? "connecting" : std::string(statuses.back().at("state").as_string());
  }
  std::string message() const {
    if (statuses.empty()) return "";
    const auto* m = statuses.back().as_object().if_contains("message");
    return m ? std::string(m->as_string()) : "";
  }
};

bj::object request(const std::string& ns, const std::string& pod, std::optional<std::string> container = {},
                   std::optional<std::vector<std::string>> command = {}) {
  bj::object r{{"namespace", ns}, {"pod", pod}, {"container", container ? bj::value(*container) : bj::value(nullptr)}};
  if (command) {
    bj::array a;
    for (const auto& s : *command) a.emplace_back(s);
    r["command"] = std::move(a);
  }
  return r;
}

// start_shell: the answer must be {"session": id, "status": {"state": "connecting"}}.
Shell start(BridgeClient& c, const std::string& context, bj::value req) {
  Shell s;
  s.callback = c.new_callback();
  auto r = orvu_test::start_stream(c, "start_shell", context, std::move(req), s.callback);
  if (!r) return s;
  EXPECT_EQ(r->at("status"), (bj::value{{"state", "connecting"}}));
  s.id = r->at("session").to_number<std::uint64_t>();
  return s;
}

// Reads channel messages until `done` holds; false after `limit`.
bool read_until(BridgeClient& c, Shell& s, const std::function<bool(const Shell&)>& done, Clock::duration limit = 30s) {
  return orvu_test::read_channel_until(
      c, s.callback, [&] { return done(s); },
      [&](const bj::object& m) {
        if (m.at("kind") == "output") {
          auto bytes = platform::crypto::base64_decode(m.at("base64").as_string());
          EXPECT_TRUE(bytes) << "output not base64";
          if (bytes) s.out += *bytes;
        } else if (m.at("kind") == "status") {
          s.statuses.push_back(m.at("status"));
        } else {
          ADD_FAILURE() << "unknown message " << bj::serialize(m);
        }
      },
      limit);
}

bool output_has(BridgeClient& c, Shell& s, const std::string& needle, Clock::duration limit = 30s) {
  return read_until(c, s, [&](const Shell& v) { return v.out.find(needle) != std::string::npos; }, limit);
}

bool any_text(const std::string&) { return true; }

// The end of output comes first; a completion error replaces its status a
// moment later. Waits for the status `state` whose message `fits`.
bool reaches(BridgeClient& c, Shell& s, const std::string& state, const std::function<bool(const std::string&)>& fits,
             Clock::duration limit = 30s) {
  return read_until(c, s, [&](const Shell& v) { return v.state() == state && fits(v.message()); }, limit);
}

std::expected<bj::value, std::string> type(BridgeClient& c, const std::string& context, const Shell& s,
                                           const std::string& text) {
  return c.invoke("write_shell", bj::object{{"context", context},
                                             {"session", s.id},
                                             {"base64", platform::crypto::base64_encode(text)}});
}

bool process_alive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool gone_within(int pid, Clock::duration limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_alive(pid);
}

orvu_test::StreamAudit exec_audit(const std::string& ns, const std::string& pod) {
  return orvu_test::stream_audit(*cluster(), ns, pod, "exec");
}

// ---------------------------------------------------------------------------

TEST(ShellCommandsCluster, InteractiveShellTypeResizeScrollbackExit) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  // The default command, 80x24 by default, in the default image: bash.
  Shell s = start(c, ctx, request(p.ns, "tools", "main"));
  ASSERT_TRUE(read_until(c, s, [](const Shell& v) { return v.state() == "running"; })) << s.state();
  ASSERT_TRUE(type(c, ctx, s, "echo hi\n"));
  // Once in the echo of the typed line, once as the output.
  ASSERT_TRUE(read_until(c, s, [](const Shell& v) {
    std::size_t n = 0;
    for (auto at = v.out.find("hi\r\n"); at != std::string::npos; at = v.out.find("hi\r\n", at + 1)) ++n;
    return n >= 2;
  })) << s.out;
  // Markers the shell computes, so the echo of the typed line never matches.
  ASSERT_TRUE(type(c, ctx, s, "echo \"S=${BASH_VERSION:+bash} T=$TERM\" X$((6*7))Y; stty size\n"));
  ASSERT_TRUE(output_has(c, s, "S=bash T=xterm X42Y\r\n24 80\r\n")) << s.out;

  // A resize reaches the terminal. It travels apart from the input, so the
  // size is asked again until the new one shows (each answer waited for).
  ASSERT_TRUE(c.invoke("resize_shell", bj::object{{"context", ctx}, {"session", s.id}, {"cols", 101}, {"rows", 33}}));
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    std::string mark = "R" + std::to_string(i) + "Z";
    ASSERT_TRUE(type(c, ctx, s, "stty size; echo R" + std::to_string(i) + "''Z\n"));
    ASSERT_TRUE(output_has(c, s, mark + "\r\n")) << s.out;
    auto at = s.out.rfind(mark + "\r\n");
    resized = s.out.rfind("33 101\r\n", at) != std::string::npos;
  }
  EXPECT_TRUE(resized) << s.out;

  // A second shell of the same pod is an exec of its own.
  Shell other = start(c, ctx, request(p.ns, "tools", "main"));
  EXPECT_NE(other.id, s.id);
  ASSERT_TRUE(type(c, ctx, other, "echo O$((1+1))K\n"));
  ASSERT_TRUE(output_has(c, other, "O2K\r\n")) << other.out;
  EXPECT_EQ(s.out.find("O2K"), std::string::npos);
  ASSERT_TRUE(c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", other.id}}));

  // The scrollback holds what the shell wrote.
  auto sb = c.invoke("shell_scrollback", bj::object{{"context", ctx}, {"session", s.id}});
  ASSERT_TRUE(sb) << sb.error();
  auto bytes = platform::crypto::base64_decode(sb->as_string());
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("S=bash T=xterm X42Y"), std::string::npos);

  ASSERT_TRUE(type(c, ctx, s, "exit\n"));
  ASSERT_TRUE(reaches(c, s, "ended", any_text)) << s.state() << ": " << s.message() << "\n" << s.out;
  EXPECT_EQ(s.state(), "ended") << s.message();
  // An ended shell keeps its scrollback until it is stopped.
  auto kept = c.invoke("shell_scrollback", bj::object{{"context", ctx}, {"session", s.id}});
  ASSERT_TRUE(kept && kept->is_string());
  EXPECT_FALSE(kept->as_string().empty());
  EXPECT_EQ(c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", s.id}}), bj::value(nullptr));
  EXPECT_EQ(c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", s.id}}), bj::value(nullptr));
  EXPECT_EQ(c.invoke("shell_scrollback", bj::object{{"context", ctx}, {"session", s.id}}), bj::value(nullptr));
}

TEST(ShellCommandsCluster, AnShOnlyImageGetsShAndTheAgentsTermIsKept) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  // As an array of the six values; cols and rows left to their defaults.
  Shell s = start(c, ctx, bj::array{bj::value(p.ns), bj::value("tools"), bj::value("only-sh")});
  ASSERT_TRUE(type(c, ctx, s, "command -v bash >/dev/null || echo \"NO$((1))BASH T=$TERM\"\n"));
  ASSERT_TRUE(output_has(c, s, "NO1BASH T=xterm")) << s.out;
  ASSERT_TRUE(type(c, ctx, s, "exit\n"));
  ASSERT_TRUE(reaches(c, s, "ended", any_text)) << s.state() << ": " << s.message() << "\n" << s.out;
  EXPECT_EQ(s.state(), "ended") << s.message();
}

TEST(ShellCommandsCluster, EndsAndFailuresCarryTheirExactTexts) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string admin = app.ids.at("admin");
  // 200 KiB of output without line ends (a terminal would turn them into
  // CR LF): the scrollback is exactly its last 131,072 bytes.
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  fs::create_directories(p.root / "tools/main");
  std::ofstream(p.root / "tools/main/big.txt", std::ios::binary) << big;

  struct Case {
    std::string name;
    std::string context;
    bj::object req;
    std::string state;
    std::string message;  // exact; for the prefix cases, what the text starts with
    bool prefix_only = false;
  };
  std::vector<Case> cases{
      {"no exec right", app.ids.at("no-exec"), request(p.ns, "tools", "main"), "failed",
       "keine Berechtigung fuer exec in diesem Pod"},
      {"pod gone", admin, request(p.ns, "deleted-pod", "main"), "failed", "Pod oder Container nicht gefunden"},
      {"wrong container", admin, request(p.ns, "tools", "c"), "failed", "container c is not valid for pod tools"},
      {"two containers, none named", admin, request(p.ns, "two"), "failed",
       "a container name must be specified for pod two, choose one of: [a b]"},
      {"no tools in the image", admin, request(p.ns, "tools", "bare"), "failed", "", true},
      {"true writes nothing", admin, request(p.ns, "tools", "main", std::vector<std::string>{"true"}), "failed",
       kEndedAtOnce},
      {"non-zero exit after output", admin,
       request(p.ns, "tools", "main", std::vector<std::string>{"sh", "-c", "echo out; exit 3"}), "failed",
       "command terminated with exit code 3"},
      {"200 KiB of output", admin, request(p.ns, "tools", "main", std::vector<std::string>{"cat", "big.txt"}),
       "ended", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Shell s = start(c, tc.context, tc.req);
    auto fits = [&](const std::string& m) {
      // The runtime's words, then the hint.
      if (tc.prefix_only)
        return m.find("stat /bin/sh: no such file or directory") != std::string::npos && m.ends_with(kDistrolessHint);
      return m == tc.message;
    };
    EXPECT_TRUE(reaches(c, s, tc.state, fits, 60s)) << s.state() << ": " << s.message() << "\n" << s.out;
    if (tc.name == "200 KiB of output") {
      auto sb = c.invoke("shell_scrollback", bj::object{{"context", tc.context}, {"session", s.id}});
      ASSERT_TRUE(sb && sb->is_string());
      auto bytes = platform::crypto::base64_decode(sb->as_string());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), 131072u);
      EXPECT_TRUE(*bytes == big.substr(big.size() - 131072)) << "the scrollback is not the output's last 131,072 bytes";
    }
    if (tc.name == "pod gone") {
      // A shell with no output answers an empty scrollback, not null.
      EXPECT_EQ(c.invoke("shell_scrollback", bj::object{{"context", tc.context}, {"session", s.id}}), bj::value(""));
    }
    EXPECT_TRUE(c.invoke("stop_shell", bj::object{{"context", tc.context}, {"session", s.id}}));
  }
}

TEST(ShellCommandsCluster, BadArgumentsAndUnknownTargets) {
  REQUIRE_CLUSTER();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  auto start_err = [&](bj::value req) {
    auto r = c.invoke("start_shell", bj::object{{"context", ctx},
                                                {"request", std::move(req)},
                                                {"channel", BridgeClient::channel_arg(c.new_callback())}});
    return r ? std::string("answered ") + bj::serialize(*r) : r.error();
  };
  struct Case {
    bj::value req;
    std::string needle;
  };
  std::vector<Case> cases{
      {bj::object{{"pod", "p"}}, "missing field `namespace`"},
      {bj::object{{"namespace", "n"}}, "missing field `pod`"},
      {bj::object{{"namespace", "n"}, {"pod", "p"}, {"command", nullptr}}, "`command`"},
      {bj::object{{"namespace", "n"}, {"pod", "p"}, {"cols", nullptr}}, "`cols`"},
      {bj::object{{"namespace", "n"}, {"pod", "p"}, {"rows", nullptr}}, "`rows`"},
      {bj::object{{"namespace", "n"}, {"pod", "p"}, {"cols", 65536}}, "integer `65536`"},
      {bj::object{{"namespace", "n"}, {"pod", "p"}, {"rows", -1}}, "integer `-1`"},
      {bj::array{"n", "p", nullptr, bj::array{"sh"}, 80, 24, 1}, "invalid length 7"},
      {bj::value("n/p"), "invalid type"},
  };
  for (const auto& tc : cases) {
    std::string got = start_err(tc.req);
    EXPECT_NE(got.find("invalid args `request` for command `start_shell`"), std::string::npos) << got;
    EXPECT_NE(got.find(tc.needle), std::string::npos) << bj::serialize(tc.req) << ": " << got;
  }
  // A context that does not exist: the connect's error, nothing registered.
  auto unknown = c.invoke("start_shell", bj::object{{"context", "no-such-context"},
                                                    {"request", request("n", "p")},
                                                    {"channel", BridgeClient::channel_arg(c.new_callback())}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unbekannter Context: no-such-context");
  // resize_shell: sizes outside 0..65,535 are argument errors; an unknown
  // context or id is no error.
  auto big = c.invoke("resize_shell", bj::object{{"context", ctx}, {"session", 1}, {"cols", 70000}, {"rows", 1}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("invalid args `cols` for command `resize_shell`"), std::string::npos) << big.error();
  EXPECT_EQ(c.invoke("resize_shell", bj::object{{"context", "nope"}, {"session", 1}, {"cols", 1}, {"rows", 1}}),
            bj::value(nullptr));
  EXPECT_EQ(c.invoke("shell_scrollback", bj::object{{"context", "nope"}, {"session", 1}}), bj::value(nullptr));
  EXPECT_EQ(c.invoke("stop_shell", bj::object{{"context", "nope"}, {"session", 1}}), bj::value(nullptr));
  // The same failures in English.
  ASSERT_TRUE(c.invoke("set_language", bj::object{{"language", "en"}}));
  auto en_undecodable = c.invoke("write_shell", bj::object{{"context", ctx}, {"session", 1}, {"base64", "@"}});
  ASSERT_FALSE(en_undecodable);
  EXPECT_EQ(en_undecodable.error(), "Input cannot be decoded");
  auto en_unknown = c.invoke("write_shell", bj::object{{"context", "nope"}, {"session", 1}, {"base64", "aGk="}});
  ASSERT_FALSE(en_unknown);
  EXPECT_EQ(en_unknown.error(), "unknown context: nope");
}

TEST(ShellCommandsCluster, WriteShellDecodesKeystrokesExactly) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  fs::remove(p.root / "tools/main/got.bin");
  // The terminal passes every byte as it is (raw, no echo); head takes 7.
  Shell s = start(c, ctx,
                  request(p.ns, "tools", "main",
                          std::vector<std::string>{"sh", "-c", "stty raw -echo; echo ready; head -c 7 > got.bin"}));
  ASSERT_TRUE(output_has(c, s, "ready")) << s.state() << " " << s.message();
  auto write = [&](const std::string& context, const std::string& b64) {
    return c.invoke("write_shell", bj::object{{"context", context}, {"session", s.id}, {"base64", b64}});
  };
  // Refused texts write nothing: the checks come before any byte is written.
  for (std::string bad : {"aGk@", "aG\vk=", "aGk=!", "\xc3\xa4"}) {
    auto r = write(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Eingabe nicht dekodierbar") << bad;
  }
  // Decoding comes before the context lookup.
  auto undecodable_unknown = write("no-such-context", "@");
  ASSERT_FALSE(undecodable_unknown);
  EXPECT_EQ(undecodable_unknown.error(), "Eingabe nicht dekodierbar");
  auto unknown = write("no-such-context", "aGk=");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unbekannter Context: no-such-context");
  // An unknown id is no error.
  EXPECT_EQ(c.invoke("write_shell", bj::object{{"context", ctx}, {"session", s.id + 100000}, {"base64", "aGk="}}),
            bj::value(nullptr));
  // "hi" three ways, nothing, then "a" alone: one byte 0x68.
  for (std::string good : {"aGk=", "aGk", "a G\tk\r\n=", "", "a"}) EXPECT_EQ(write(ctx, good), bj::value(nullptr)) << good;
  ASSERT_TRUE(reaches(c, s, "ended", any_text)) << s.state() << ": " << s.message() << "\n" << s.out;
  EXPECT_EQ(slurp(p.root / "tools/main/got.bin"), "hihihih");
}

TEST(ShellCommandsCluster, DisconnectEndsTheShellsOfTheContext) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  fs::remove(p.root / "tools/main/shell.pid");
  Shell s = start(c, ctx, request(p.ns, "tools", "main"));
  ASSERT_TRUE(type(c, ctx, s, "echo $$ > shell.pid; echo P$((6*7))Q\n"));
  ASSERT_TRUE(output_has(c, s, "P42Q")) << s.out;
  int pid = std::stoi(slurp(p.root / "tools/main/shell.pid"));
  ASSERT_TRUE(process_alive(pid));
  auto before = exec_audit(p.ns, "tools");

  // A Pod list on the same context holds the session through its pump.
  const auto sub_cb = c.new_callback();
  auto sub = c.invoke("subscribe", bj::object{{"target", bj::object{{"context", ctx},
                                                                     {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                                                                     {"scope", {{"kind", "namespace"}, {"namespace", p.ns}}}}},
                                              {"channel", BridgeClient::channel_arg(sub_cb)}});
  ASSERT_TRUE(sub) << sub.error();

  auto t0 = Clock::now();
  ASSERT_EQ(c.invoke("disconnect_context", bj::object{{"id", ctx}}), bj::value(nullptr));
  ASSERT_TRUE(reaches(c, s, "ended", any_text, 5s)) << s.state() << ": " << s.message();
  EXPECT_EQ(s.state(), "ended");
  EXPECT_TRUE(gone_within(pid, 5s - (Clock::now() - t0))) << "the shell's process " << pid << " outlived the disconnect";
  // No exec request of the pod is left open at the API server.
  orvu_test::StreamAudit after;
  do {
    after = exec_audit(p.ns, "tools");
    if (after.open().empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() - t0 < 5s);
  EXPECT_FALSE(before.open().empty()) << "the running shell's exec is not in the audit log as started";
  EXPECT_TRUE(after.open().empty()) << after.open().size() << " exec requests still open";
  // The context's commands no longer reach the shell.
  auto w = type(c, ctx, s, "echo x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "unbekannter Context: " + ctx);
}

TEST(ShellCommandsCluster, NoKeystrokeOrOutputReachesTheLogAtTrace) {
  REQUIRE_CLUSTER();
  const auto& p = pods();
  App app(std::vector<std::pair<std::string, std::string>>{{"ORVU_LOG", "trace"}});
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  const std::string marker = "qzxmarker" + std::to_string(::getpid());
  const std::string typed = "echo " + marker + "\n";
  Shell s = start(c, ctx, request(p.ns, "tools", "main"));
  ASSERT_TRUE(type(c, ctx, s, typed));
  ASSERT_TRUE(output_has(c, s, marker + "\r\n" )) << s.out;
  ASSERT_TRUE(type(c, ctx, s, "exit\n"));
  ASSERT_TRUE(reaches(c, s, "ended", any_text)) << s.state() << ": " << s.message() << "\n" << s.out;
  ASSERT_TRUE(c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", s.id}}));
  // The shell's end is logged, so the log was written at trace while it ran.
  ASSERT_TRUE(c.wait_for_line("shell ended")) << "no \"shell ended\" record";
  std::vector<std::string> lines = c.stdout_lines();
  for (auto& l : c.stderr_lines()) lines.push_back(l);
  const std::string b64 = platform::crypto::base64_encode(typed);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(marker), std::string::npos) << l;
    EXPECT_EQ(l.find(b64), std::string::npos) << l;
  }
}

}  // namespace
