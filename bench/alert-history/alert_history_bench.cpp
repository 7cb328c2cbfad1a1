// One append to the alert history of a context that holds its full 1,000
// entries, as the alert consumer makes it for every firing: the oldest entry
// goes, the whole list is written compactly to "<id>.json.tmp" and renamed
// over the file. Target: at most 5 ms per append. Beside it, in the same run
// and folder, the floor: the same bytes written to a temporary file with
// stdio and renamed, with nothing prepared, pruned or synced.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "k8s_core/alert_history.hpp"
#include "support/measure.hpp"

using namespace k8s_core;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 201;
constexpr double kTargetMs = 5.0;
constexpr std::string_view kContext = "3f2a9c0b7d6e5f4a3b2c1d0e9f8a7b6c";

}  // namespace

int main(int argc, char** argv) {
  // The folder: the argument, else one in the temporary directory (put it
  // on the disk the configuration directory lives on to measure that disk).
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path dir = base / fmt::format("orvu-alert-history-bench-{}", ::getpid());
  fs::remove_all(dir);

  std::uint64_t now = 1'800'000'000;
  std::vector<Firing> full;
  for (std::size_t i = 0; i < kAlertHistoryMaxEntries; ++i)
    full.push_back({fmt::format("rule-{}", i % 20), fmt::format("namespace-{}/pod-{}-7d9f8b6c5-x{}", i % 40, i, i % 97),
                    now - 3600 + i});
  fs::create_directories(dir);
  {
    FILE* f = std::fopen(alert_history_path(dir, kContext).c_str(), "wb");
    const std::string text = alert_history_json(full);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  AlertHistory history(dir, [&now] { return now; });
  history.with_firings(std::string(kContext), [](const std::vector<Firing>&) {});  // loaded before the clock runs

  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    ++now;
    auto t = Clock::now();
    history.append_firing(std::string(kContext), "rule-7", fmt::format("namespace-7/pod-{}-7d9f8b6c5-x1", i));
    ms.push_back(ms_since(t));
  }
  const double append = median(ms);
  const auto size = fs::file_size(alert_history_path(dir, kContext));
  const std::size_t entries = read_alert_history(dir, kContext).size();

  const std::string bytes = alert_history_json(full);
  const fs::path plain = dir / "plain.json", plain_tmp = dir / "plain.json.tmp";
  std::vector<double> floor_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    FILE* f = std::fopen(plain_tmp.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::rename(plain_tmp.c_str(), plain.c_str());
    floor_ms.push_back(ms_since(t));
  }
  const double floor = median(floor_ms);
  fs::remove_all(dir);

  std::printf("append_firing to a context of %zu entries (%ju bytes written) in %s: %.3f ms per append "
              "(target <= %.0f ms), load %s\n",
              entries, static_cast<std::uintmax_t>(size), base.c_str(), append, kTargetMs,
              orvu_bench::load_average().c_str());
  std::printf("  the same bytes written and renamed with stdio: %.3f ms; ratio %.2f\n", floor, append / floor);
  const bool ok = entries == kAlertHistoryMaxEntries && append <= kTargetMs;
  std::printf("%s\n", ok ? "target met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
