// Container shells through the real program's command bridge against the
// local test cluster, with kubectl exec on the same pod in the same run as
// the peer. usage: shell-bench CLUSTER_DIR
//
// keystroke: one byte through write_shell to its echo in an output message
// (the terminal echoes it), against the same byte through `kubectl exec -i`
// running cat; p50 and p99 of each, and the ratio of the p50s (target: at
// most 1.5).
// output: `cat` of a 64 MiB file in the container folder, every output
// message taken by the bridge client, against `kubectl exec` of the same
// cat; the ratio of the byte rates (target: at least 0.7).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/kubectl.hpp"
#include "support/measure.hpp"
#include "support/serve_app.hpp"

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvu_bench::Child;
using orvu_bench::Clock;
using orvu_bench::die;
using orvu_bench::ms_since;
using orvu_bench::percentile;
using orvu_bench::run;
using orvu_test::BridgeClient;

namespace {

constexpr int kKeystrokes = 300;
constexpr std::size_t kOutputBytes = std::size_t{64} << 20;

struct Shell {
  std::uint64_t callback = 0;
  std::uint64_t id = 0;
};

Shell start(BridgeClient& c, const std::string& ctx, const std::string& ns, std::vector<std::string> command) {
  Shell s;
  s.callback = c.new_callback();
  bj::array cmd;
  for (auto& a : command) cmd.emplace_back(a);
  auto r = c.invoke("start_shell", bj::object{{"context", ctx},
                                              {"request", {{"namespace", ns}, {"pod", "bench"}, {"container", "main"},
                                                           {"command", cmd}}},
                                              {"channel", BridgeClient::channel_arg(s.callback)}});
  if (!r) die("start_shell: " + r.error());
  s.id = r->at("session").to_number<std::uint64_t>();
  return s;
}

// Output bytes of the shell until `want` bytes came or its status is final.
std::size_t read_output(BridgeClient& c, const Shell& s, std::size_t want, std::string* text = nullptr) {
  std::size_t got = 0;
  while (got < want) {
    auto item = c.next_channel_item(s.callback, 60s);
    if (!item || item->end) die("the shell's channel went quiet");
    const auto& m = item->message.as_object();
    if (m.at("kind") == "status") {
      auto st = m.at("status").at("state");
      if (st == "failed") die("shell failed: " + bj::serialize(m.at("status")));
      if (st == "ended") break;
      continue;
    }
    auto bytes = platform::crypto::base64_decode(m.at("base64").as_string());
    if (!bytes) die("output not base64");
    got += bytes->size();
    if (text) *text += *bytes;
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: shell-bench CLUSTER_DIR");
  const fs::path dir = argv[1];
  orvu_bench::BenchPod pod(dir, "shell", {"main"});
  auto& env = pod.env;
  const std::string& kubeconfig = pod.kubeconfig;
  const orvu_bench::Kubectl& kubectl = pod.kubectl;
  const std::string& ns = pod.ns;
  // A file without line ends: a terminal passes it unchanged.
  fs::path folder = fs::path(env["CLUSTER_CONTAINER_ROOT"]) / ns / "bench" / "main";
  fs::create_directories(folder);
  {
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::ofstream f(folder / "big.txt", std::ios::binary);
    for (std::size_t i = 0; i < kOutputBytes / block.size(); ++i) f << block;
  }

  auto app = orvu_bench::serve_app(kubeconfig);
  auto& c = *app->client;
  const std::string ctx = app->context;

  // Keystrokes, ours: cat on a terminal, which echoes each byte at once.
  std::vector<double> ours, theirs;
  {
    Shell s = start(c, ctx, ns, {"cat"});
    for (int i = 0; i < kKeystrokes + 20; ++i) {
      std::string key(1, static_cast<char>('a' + i % 26));
      auto t = Clock::now();
      auto w = c.invoke("write_shell",
                        bj::object{{"context", ctx}, {"session", s.id}, {"base64", platform::crypto::base64_encode(key)}});
      if (!w) die("write_shell: " + w.error());
      std::string echo;
      read_output(c, s, 1, &echo);
      if (echo != key) die("echo " + echo + " for " + key);
      if (i >= 20) ours.push_back(ms_since(t));  // the first ones warm up
    }
    (void)c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", s.id}});
  }
  // Keystrokes, kubectl: the same byte through exec -i running cat.
  {
    Child k(kubectl.with({"exec", "-i", "-n", ns, "bench", "-c", "main", "--", "cat"}));
    for (int i = 0; i < kKeystrokes + 20; ++i) {
      char key = static_cast<char>('a' + i % 26), echo = 0;
      auto t = Clock::now();
      if (::write(k.in, &key, 1) != 1) die("kubectl: write failed");
      if (::read(k.out, &echo, 1) != 1 || echo != key) die("kubectl: no echo");
      if (i >= 20) theirs.push_back(ms_since(t));
    }
  }
  double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  double kp50 = percentile(theirs, 0.5), kp99 = percentile(theirs, 0.99);
  std::printf("keystroke: p50 %.2f ms, p99 %.2f ms; kubectl p50 %.2f ms, p99 %.2f ms\n", p50, p99, kp50, kp99);

  // Output rate, ours.
  double our_rate = 0, their_rate = 0;
  std::size_t delivered = 0;
  {
    // The shell reads its exec at the exec's pace and never waits for a
    // viewer; one that falls more than 64 chunks behind loses chunks. The
    // rate is the whole output over the time to the status "ended"; what
    // reached the channel is printed beside it.
    auto t = Clock::now();
    Shell s = start(c, ctx, ns, {"cat", "big.txt"});
    delivered = read_output(c, s, kOutputBytes + 1);
    double secs = ms_since(t) / 1000;
    our_rate = static_cast<double>(kOutputBytes) / 1e6 / secs;
    auto sb = c.invoke("shell_scrollback", bj::object{{"context", ctx}, {"session", s.id}});
    auto tail = sb ? platform::crypto::base64_decode(sb->as_string()) : std::nullopt;
    if (!tail || tail->size() != 131072) die("the scrollback is not the output's last 131,072 bytes");
    (void)c.invoke("stop_shell", bj::object{{"context", ctx}, {"session", s.id}});
  }
  {
    auto t = Clock::now();
    Child k(kubectl.with({"exec", "-n", ns, "bench", "-c", "main", "--", "cat", "big.txt"}));
    ::close(k.in);
    k.in = -1;
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (true) {
      auto n = ::read(k.out, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    double secs = ms_since(t) / 1000;
    if (got != kOutputBytes) die("kubectl gave " + std::to_string(got) + " bytes");
    their_rate = static_cast<double>(got) / 1e6 / secs;
  }
  std::printf("output: %.1f MB/s (%zu of %zu bytes reached the channel); kubectl %.1f MB/s\n", our_rate, delivered,
              kOutputBytes, their_rate);
  run(kubectl.command + "delete namespace " + ns + " --wait=false");
  std::printf("shell: keystroke p50 %.2f ms (kubectl %.2f ms, ratio %.2f, target <= 1.5), p99 %.2f ms; output %.1f MB/s "
              "(kubectl %.1f MB/s, ratio %.2f, target >= 0.7)\n",
              p50, kp50, p50 / kp50, p99, our_rate, their_rate, our_rate / their_rate);
  return 0;
}
