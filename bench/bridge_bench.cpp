// The command bridge of --serve: round trip of a trivial command (median and
// 99th percentile over 10,000 calls), the rate of 1 KiB channel messages the
// page receives, and the time a 20 MB answer takes to reach the page. The
// last line is the summary:
//   bridge: p50 X us, p99 Y us, channel Z msg/s, 20MB W ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/json.hpp>

#include "support/bridge_client.hpp"

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// These calls run before any timing, so that costs paid only by the first calls stay out of the
// percentiles.
constexpr int kWarmupCalls = 500;
constexpr int kCalls = 10'000;
constexpr int kChannelMessages = 100'000;
constexpr int kMessageBytes = 1024;
constexpr std::uint64_t kBigAnswerBytes = 20'000'000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  // Declared before the client and so destroyed after it on every return, including the early ones
  // that skip stop(): the process never outlives its home folder's owner object here.
  orvu_test::TempDir home;
  orvu_test::ServeProcess p;
  p.home = home.path();
  auto started = orvu_test::BridgeClient::start(p);
  if (!started) {
    std::fprintf(stderr, "bridge bench: %s\n", started.error().c_str());
    return 1;
  }
  auto& client = **started;

  for (int i = 0; i < kWarmupCalls; ++i) {
    if (!client.invoke("test_echo", bj::object{{"i", i}})) {
      std::fprintf(stderr, "bridge bench: warm-up call failed\n");
      return 1;
    }
  }
  std::vector<double> rtt;
  rtt.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    auto r = client.invoke("test_echo", bj::object{{"i", i}});
    // The clock is read before the result is checked, so the check is not part of the sample. A
    // failed call ends the run, and its time never reaches the percentiles.
    rtt.push_back(micros(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "bridge bench: call failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::sort(rtt.begin(), rtt.end());
  // Both indexes need the sorted vector. With 10,000 samples they are 5,000 and 9,900, which
  // leaves 99 slower calls above p99.
  double p50 = rtt[rtt.size() / 2];
  double p99 = rtt[rtt.size() * 99 / 100];
  std::printf("round trip of test_echo over %d calls: p50 %.0f us, p99 %.0f us\n", kCalls, p50, p99);

  auto cb = client.new_callback();
  // The clock starts before the command is sent, so the rate also carries the cost of starting the
  // stream. 100,000 messages in 2 s would give 50,000 msg/s.
  auto t0 = Clock::now();
  auto call = client.send_invoke("test_stream", bj::object{{"count", kChannelMessages},
                                                           {"bytes", kMessageBytes},
                                                           {"channel", orvu_test::BridgeClient::channel_arg(cb)}});
  auto msgs = client.collect_channel(cb, std::chrono::minutes(5));
  double channel_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The order matters: the size is read only once msgs is known to hold a value, and the command's
  // own answer is awaited last, after channel_s was taken, so that wait does not lower the rate.
  if (!msgs || msgs->size() != static_cast<std::size_t>(kChannelMessages) || !client.wait_answer(call)) {
    std::fprintf(stderr, "bridge bench: the channel did not deliver every message\n");
    return 1;
  }
  double rate = kChannelMessages / channel_s;
  std::printf("channel: %d messages of %d bytes in %.2f s: %.0f msg/s\n", kChannelMessages, kMessageBytes, channel_s, rate);

  t0 = Clock::now();
  auto big = client.invoke("test_big", bj::object{{"bytes", kBigAnswerBytes}}, std::chrono::minutes(2));
  double big_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The size is that of the decoded string, so quotes and framing do not count towards the
  // 20,000,000 bytes.
  if (!big || !big->is_string() || big->as_string().size() != kBigAnswerBytes) {
    std::fprintf(stderr, "bridge bench: the 20 MB answer did not arrive\n");
    return 1;
  }
  std::printf("20 MB answer: %.0f ms\n", big_ms);
  client.stop();
  std::printf("bridge: p50 %.0f us, p99 %.0f us, channel %.0f msg/s, 20MB %.0f ms\n", p50, p99, rate, big_ms);
  // No figure is held against a target here: the exit code is 1 only when a step fails, however
  // slow the run was.
  return 0;
}
