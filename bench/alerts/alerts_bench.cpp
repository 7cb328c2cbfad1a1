// One evaluation pass of the alert runner, as every 5 s tick runs it, over a
// large cluster: 10,000 pod rows and 10,000 pod usage entries, 20 resource
// rules (status, reason and column predicates, some limited to a namespace)
// and 10 usage rules, with 5 % of the pods in error so that alerts are open
// (and, with a cooldown of 0 given as the argument, repeat every pass).
// Target: at most 20 ms per pass. Beside it, in the same run, the floor any
// pass pays: the same rows and usage entries walked once per rule
// with the predicates and thresholds tested but no alert state kept.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "k8s_core/alert_runner.hpp"
#include "platform/runtime.hpp"
#include "support/measure.hpp"

namespace rt = platform::runtime;
using namespace k8s_core;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;

namespace {

constexpr int kPods = 10'000;
constexpr int kRounds = 31;
constexpr double kTargetMs = 20.0;
std::uint64_t kCooldown = 900;

std::vector<RowPtr> pod_rows() {
  std::vector<RowPtr> rows;
  for (int i = 0; i < kPods; ++i) {
    auto r = std::make_shared<ResourceRow>();
    r->name = fmt::format("pod-{}-7d9f8b6c5-x{}", i, i % 97);
    r->namespace_ = fmt::format("namespace-{}", i % 100);
    r->key = *r->namespace_ + "/" + r->name;
    const bool bad = i % 20 == 0;
    r->status = bad ? RowStatus::Error : RowStatus::Ok;
    r->reason = bad ? std::optional<std::string>("CrashLoopBackOff") : std::optional<std::string>("Running");
    r->columns = {{"ready", bad ? "0/1" : "1/1"}, {"restarts", bad ? "12 (3m ago)" : "0"}, {"age", "3d"}};
    rows.push_back(std::move(r));
  }
  return rows;
}

UsageMap usage_map() {
  UsageMap usage;
  for (int i = 0; i < kPods; ++i)
    usage.emplace(fmt::format("pod/namespace-{}/pod-{}-7d9f8b6c5-x{}", i % 100, i, i % 97),
                  Sample{0, 10.0 + double(i % 900), 1e6 * double(i % 500 + 1), {}, {}, {}});
  return usage;
}

std::vector<AlertRule> rules() {
  std::vector<AlertRule> out;
  for (int i = 0; i < 20; ++i) {
    AlertRule r;
    r.id = fmt::format("res-{}", i);
    r.name = r.id;
    r.cooldown_seconds = kCooldown;
    Predicate p;
    switch (i % 3) {
      case 0: p = StatusIs{RowStatus::Error}; break;
      case 1: p = ReasonContains{"crashloop"}; break;
      default: p = ColumnAbove{"restarts", 5}; break;
    }
    std::optional<std::string> ns;
    if (i % 4 == 3) ns = fmt::format("namespace-{}", i);
    r.source = ResourcesSource{GvkDto{"", "v1", "Pod"}, ns, p};
    out.push_back(std::move(r));
  }
  for (int i = 0; i < 10; ++i) {
    AlertRule r;
    r.id = fmt::format("use-{}", i);
    r.name = r.id;
    MetricsSource m;
    m.measure = i % 2 ? Measure::Memory : Measure::Cpu;
    m.above = i % 2 ? 450e6 : 850;
    if (i % 5 == 4) m.namespace_ = "namespace-7";
    r.source = m;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kCooldown = std::stoull(argv[1]);
  const auto rows = pod_rows();
  const auto usage = usage_map();
  auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
  platform::kube::ClientConfig config;
  config.server = "https://127.0.0.1:9";
  auto client = platform::kube::Client::create(rt::executor(), config);
  if (!client) return 1;
  auto hub = SubscriptionHub::create("bench", *client, rt::executor());
  auto runner = AlertRunner::create(hub, nullptr, std::make_shared<MetricsStore>(), std::move(channel.first));
  auto receiver = runner->subscribe();
  runner->replace_rules(rules());
  WatchedRowsLookup watches = [&](const Gvk&) -> std::optional<WatchedRows> {
    return WatchedRows{SubStatus::ready(), rows};  // the hub hands out a copy as well
  };

  std::size_t opened = 0, events = 0;
  auto now = std::chrono::system_clock::now();
  evaluate_rules(*runner, now, usage, watches);  // the alerts open
  while (auto got = receiver.try_recv()) opened += (*got)->size();
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    now += std::chrono::seconds(5);
    auto t = Clock::now();
    evaluate_rules(*runner, now, usage, watches);
    ms.push_back(ms_since(t));
    while (auto got = receiver.try_recv()) events += (*got)->size();
  }
  const double pass = median(ms);

  // The floor: every rule's rows and entries walked and tested, nothing kept.
  std::size_t holds = 0;
  const auto all = rules();
  std::vector<double> floor_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    holds = 0;
    for (const auto& rule : all) {
      if (const auto* r = std::get_if<ResourcesSource>(&rule.source)) {
        auto copy = watches(Gvk{r->gvk.group, r->gvk.version, r->gvk.kind});
        for (const auto& row : copy->rows) {
          if (r->namespace_ && row->namespace_ != r->namespace_) continue;
          holds += evaluate_predicate(r->predicate, *row);
        }
      } else {
        const auto& m = std::get<MetricsSource>(rule.source);
        for (const auto& [key, s] : usage) holds += (m.measure == Measure::Cpu ? s.cpu_millis : s.memory_bytes) > m.above;
      }
    }
    floor_ms.push_back(ms_since(t));
  }
  const double floor = median(floor_ms);

  std::printf("evaluate_rules, %d pod rows + %d usage entries, 20 resource + 10 usage rules, %zu alerts open, "
              "cooldown %llu s: %.2f ms per pass, %zu events in %d passes (target <= %.0f ms)\n",
              kPods, kPods, opened, static_cast<unsigned long long>(kCooldown), pass, events, kRounds, kTargetMs);
  std::printf("  the rows and entries tested without alert states: %.2f ms (%zu hold); ratio %.2f\n", floor, holds,
              pass / floor);
  const bool ok = opened > 0 && pass <= kTargetMs;
  std::printf("%s\n", ok ? "target met" : "TARGET MISSED");
  runner->shutdown();
  return ok ? 0 : 1;
}
