// The watch task against the local test cluster under churn: how late the
// changes made by tests/cluster/churn reach us as published row batches,
// next to kubectl's watch of the same pods in the same run, and how many
// events per second pass through the store and the batches.
//
//   tests/cluster/scale DIR 2000            # once
//   watch_churn DIR [RATE [SECONDS]]        # default 1000 changes/s for 10 s
//
// The latency of a change is taken when the batch carrying its row arrives:
// the object then in the store has the newest orvu.test/sent-at of that pod.
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "k8s_core/watch_task.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "support/cluster_env.hpp"

namespace {

namespace bj = boost::json;
namespace rt = platform::runtime;
namespace kube = platform::kube;
namespace fs = std::filesystem;
using namespace k8s_core;
using SysClock = std::chrono::system_clock;

// RFC 3339 UTC with up to nanoseconds ("2026-01-01T10:00:00.123456789Z").
std::optional<SysClock::time_point> parse_time(const std::string& s) {
  std::tm tm{};
  int frac_digits = 0;
  long long frac = 0;
  if (s.size() < 20 || !strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++frac_digits)
      frac = frac * 10 + (s[i] - '0');
  while (frac_digits < 9) frac *= 10, ++frac_digits;
  auto t = SysClock::from_time_t(timegm(&tm));
  return t + std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(frac));
}

std::string sent_at(const bj::value& obj) {
  const auto* meta = obj.as_object().if_contains("metadata");
  if (!meta || !meta->is_object()) return {};
  const auto* ann = meta->as_object().if_contains("annotations");
  if (!ann || !ann->is_object()) return {};
  const auto* v = ann->as_object().if_contains("orvu.test/sent-at");
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// kubectl's watch of the same pods: the delay of each event line that
// carries the annotation, collected until the process ends.
void kubectl_watch(std::string cmd, std::vector<double>* out, std::atomic<bool>* started) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return;
  char line[4096];
  std::set<std::string> seen;
  started->store(true);
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    auto sp = s.rfind(' ');
    std::string text = sp == std::string::npos ? s : s.substr(sp + 1);
    // Other controllers touch pods too: only the first sight of each change counts.
    if (!seen.insert(text).second) continue;
    auto t = parse_time(text);
    if (t) out->push_back(std::chrono::duration<double, std::milli>(SysClock::now() - *t).count());
  }
  ::pclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: watch_churn DIR [RATE [SECONDS]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int rate = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
  auto vars = orvu_test::read_cluster_env(dir);
  auto kc = kube::read_kubeconfig(dir / "kubeconfig");
  if (!kc) return 1;
  auto cfg = kube::client_config(*kc, "admin", [](std::string_view) { return std::optional<std::string>(); });
  if (!cfg) return 1;
  auto client = kube::Client::create(rt::executor(), *cfg);
  if (!client) return 1;

  const ResolvedKind pods{"", "v1", "v1", "Pod", "pods", true};
  auto [writer, reader] = make_store();
  auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(kRowBatchCapacity);
  auto [status_tx, status_rx] = rt::watch::channel<SubStatus>(SubStatus::loading());
  rt::CancellationToken cancel;
  WatchTaskInputs in(*client);
  in.key = SubscriptionKey{"bench", Gvk{"", "v1", "Pod"}, Scope::all()};
  in.resource = resource_ref(pods, in.key.scope);
  in.kind = pods;
  in.store = std::move(writer);
  in.rows = std::move(rows_tx);
  in.status = std::make_shared<rt::watch::Sender<SubStatus>>(std::move(status_tx));
  in.cancel = cancel;
  const auto list_start = std::chrono::steady_clock::now();
  auto task = rt::spawn(watch_task(std::move(in)), "watch_churn");
  while (status_rx.borrow() != SubStatus::ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double list_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - list_start).count();
  std::printf("list to ready: %.1f ms for %zu pods\n", list_ms, reader.size());

  // The listed state (published up to one flush after ready) is not a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (true) {
    auto r = rows_rx.try_recv();
    if (!r && !r.error().is_lagged()) break;
  }
  std::set<std::string> seen;
  for (const auto& obj : reader.snapshot()) seen.insert(sent_at(*obj));

  std::vector<double> kubectl_delays;
  std::atomic<bool> kubectl_started{false};
  std::string kubectl = vars["CLUSTER_KUBECTL"] + " --kubeconfig=" + (dir / "kubeconfig").string() +
                        " --context=admin get pods -A --watch-only --no-headers -o "
                        "'custom-columns=SENT:.metadata.annotations.orvu\\.test/sent-at' 2>/dev/null";
  std::thread peer([&] { kubectl_watch("timeout " + std::to_string(seconds + 5) + " " + kubectl, &kubectl_delays,
                                        &kubectl_started); });
  while (!kubectl_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // kubectl's watch is open

  std::thread churn([&] {
    std::string cmd = (fs::path(ORVU_SOURCE_DIR) / "tests/cluster/churn").string() + " " + dir.string() + " " +
                      std::to_string(rate) + " " + std::to_string(seconds) + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  });

  std::vector<double> delays;
  std::size_t events = 0, batches = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 3);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    auto r = rt::block_on(rt::executor(), rt::timeout(std::chrono::milliseconds(500), rows_rx.recv()));
    if (!r || !*r || !**r) continue;
    const auto now = SysClock::now();
    ++batches;
    for (const auto& e : (***r)->events()) {
      const auto* a = std::get_if<RowApplied>(&e);
      if (!a) continue;
      ++events;
      auto obj = reader.get(a->row.namespace_.value_or(""), a->row.name);
      if (!obj) continue;
      std::string text = sent_at(*obj);
      if (!seen.insert(text).second) continue;  // not a new change of this pod
      if (auto t = parse_time(text)) delays.push_back(std::chrono::duration<double, std::milli>(now - *t).count());
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  churn.join();
  peer.join();
  cancel.cancel();
  (void)task.wait();

  const double p50 = percentile(delays, 0.5), p99 = percentile(delays, 0.99);
  const double k50 = percentile(kubectl_delays, 0.5), k99 = percentile(kubectl_delays, 0.99);
  std::printf("events: %zu in %zu batches, %.0f events/s\n", events, batches, static_cast<double>(events) / secs);
  std::printf("latency ours    p50 %.1f ms  p99 %.1f ms  (%zu samples)\n", p50, p99, delays.size());
  std::printf("latency kubectl p50 %.1f ms  p99 %.1f ms  (%zu samples)\n", k50, k99, kubectl_delays.size());
  std::printf("p50 minus kubectl p50: %.1f ms (target <= 120)\n", p50 - k50);
  rt::Runtime::shutdown_global();
  return 0;
}
