// The log-alert matching of one stream on one core: every line of a batch
// cleaned of its ANSI escape sequences, lower-cased and searched for five
// words, the matching ones counted against the rule's window, as the task of
// one (rule, pod) pair handles them. The lines are 150 bytes, coloured as a
// logging library colours its level and time, one in fifty with one of the
// words. Target: at least 2,000,000 lines per second.
//
// Peer in the same run: GNU grep (-c -i -F with the same five words) over the
// same lines in a file (one process, single-threaded), which must find the same
// number of lines; the ratio is ours / grep's lines per second. Both rates
// are lines per CPU second (this thread's, and the grep process's user and
// system time), so that a machine whose cores are busy with other work
// measures the work itself; wall-clock rates are printed beside them.
// usage: log_alerts_bench [LINES]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "k8s_core/log_alert.hpp"
#include "support/measure.hpp"

using namespace k8s_core;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;
namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 2'000'000;
constexpr int kRounds = 7;
const std::vector<std::string> kWords = {"error", "panic", "fatal", "timeout", "refused"};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

std::vector<std::string> coloured_lines(std::size_t n) {
  static const char* levels[] = {"\x1b[32mINFO\x1b[0m ", "\x1b[36mDEBUG\x1b[0m", "\x1b[33mWARN\x1b[0m "};
  static const char* hits[] = {"\x1b[31mERROR\x1b[0m", "\x1b[1;31mPANIC\x1b[0m", "\x1b[35mFATAL\x1b[0m"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool hit = i % 50 == 7;
    std::string line = fmt::format("\x1b[2m2024-05-01T12:{:02}:{:02}.{:03}Z\x1b[0m {} \x1b[1mhttp\x1b[0m GET /api/v1/items/{} "
                                   "status={} user=u{} took={}ms",
                                   (i / 60000) % 60, (i / 1000) % 60, i % 1000, hit ? hits[i % 3] : levels[i % 3],
                                   i * 7919 % 100000, hit ? 500 : 200, i % 977, i % 250);
    if (line.size() < 150) line += " " + std::string(149 - line.size(), 'x');
    line.resize(150);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const auto lines = coloured_lines(n);

  AlertRule rule;
  rule.id = "bench";
  rule.name = "bench";
  rule.cooldown_seconds = 900;
  rule.source = LogsSource{"default", "", LogCondition{kWords, 60, 5}};
  const auto now = std::chrono::system_clock::now();

  std::size_t matched = 0, fired = 0;
  std::vector<double> rates, wall_rates;
  for (int r = 0; r < kRounds; ++r) {
    LogAlertCounter counter(rule, "web-1");
    matched = fired = 0;
    const auto t = Clock::now();
    const double cpu = thread_cpu_seconds();
    for (const auto& line : lines) {
      if (!counter.matches(line)) continue;
      ++matched;
      fired += counter.hit(now).has_value();
    }
    rates.push_back(static_cast<double>(n) / (thread_cpu_seconds() - cpu));
    wall_rates.push_back(static_cast<double>(n) / (ms_since(t) / 1000.0));
  }
  const double ours = median(rates);

  // The peer: the same lines in a file, grep counting the lines with a word.
  const fs::path file = fs::temp_directory_path() / ("orvu-log-alerts-" + std::to_string(::getpid()) + ".log");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
  }
  std::string cmd = "LC_ALL=C.UTF-8 grep -c -i -F";
  for (const auto& w : kWords) cmd += " -e " + w;
  cmd += " " + file.string();
  std::vector<double> grep_rates, grep_wall_rates;
  std::size_t grep_matched = 0;
  // The shell waits for grep, so grep's time is among the children's once
  // the shell is waited for.
  for (int r = 0; r < kRounds; ++r) {
    const auto t = Clock::now();
    const double cpu = children_cpu_seconds();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 2;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    grep_rates.push_back(static_cast<double>(n) / (children_cpu_seconds() - cpu));
    grep_wall_rates.push_back(static_cast<double>(n) / (ms_since(t) / 1000.0));
    grep_matched = read ? std::strtoull(buf, nullptr, 10) : 0;
  }
  fs::remove(file);
  const double grep = median(grep_rates);

  std::printf("log-alert matching, %zu ANSI-coloured lines of 150 bytes, 5 words: %.2f M lines per CPU second "
              "(%.2f M/s wall), %zu matched, %zu fired (target >= %.1f M lines/s per core)\n",
              n, ours / 1e6, median(wall_rates) / 1e6, matched, fired, kTarget / 1e6);
  std::printf("  grep -c -i -F, the same words and lines: %.2f M lines per CPU second (%.2f M/s wall), %zu matched\n",
              grep / 1e6, median(grep_wall_rates) / 1e6, grep_matched);
  std::printf("  machine load: %s\n", orvu_bench::load_average().c_str());
  std::printf("ratio to grep: %.2f\n", ours / grep);
  const bool ok = ours >= kTarget && matched == grep_matched;
  std::printf("%s\n", ok ? "target met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
