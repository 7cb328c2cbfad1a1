// Previews, with ORVU_TEST_CLUSTER=DIR (tests/cluster/up).
//  1. The line diff of two 1 MiB YAML texts that differ in a few lines.
//     Target: at most 50 ms.
//  2. A preview of an apply (fresh discovery, read, server-side dry run,
//     diff, store) on a connected session, against `kubectl diff
//     --server-side -f` of the same manifest on the same server and user
//     (both as the field manager "orvu", which owns the object's fields).
//     The last line is the ratio ours / kubectl, target at most 1.0.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "k8s_core/command.hpp"
#include "k8s_core/line_diff.hpp"
#include "k8s_core/preview.hpp"
#include "k8s_core/session.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_app.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;
using namespace k8s_core;

namespace {

constexpr int kDiffRuns = 11;
constexpr double kDiffTargetMs = 50.0;
// Both timed loops make one run more than this and drop the first, so 16 previews and 16 kubectl
// runs give 15 times each.
constexpr int kPreviewRuns = 15;
constexpr double kRatioTarget = 1.0;

// About 1 MiB of a ConfigMap's YAML; `changed` lines differ.
std::string big_yaml(const std::vector<int>& changed) {
  std::string out = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: big\ndata:\n";
  // The size is checked before each line, so the text ends with a whole line just past 1 MiB. A
  // line takes 52 to 56 bytes, which gives about 18,900 entries; an index in `changed` beyond that
  // would change nothing. The three changes used below add 10 bytes each, too little to alter the
  // number of lines, so both texts end at the same key.
  for (int i = 0; out.size() < (std::size_t{1} << 20); ++i) {
    const bool differs = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += fmt::format("  key-{:06}: value {} of a line that is long enough{}\n", i, i, differs ? " (changed)" : "");
  }
  return out;
}

// Both arguments are taken by value, so the coroutine's own frame keeps the session and the
// command alive until the preview is done.
rt::Task<std::expected<Preview, CoreError>> preview_once(std::shared_ptr<ClusterSession> session, Command command) {
  co_return co_await prepare_preview(std::move(session), std::move(command));
}

int run(const fs::path& dir) {
  platform::log::install(platform::log::parse_filter_lenient("warn"), false);

  const std::string before = big_yaml({}), after = big_yaml({10, 5'000, 9'000});
  std::vector<double> diff_times;
  std::size_t diff_lines = 0;
  for (int i = 0; i < kDiffRuns; ++i) {
    auto t = Clock::now();
    diff_lines = line_diff(before, after).size();
    diff_times.push_back(ms_since(t));
  }
  const double diff_ms = median(diff_times);

  orvu_bench::ClusterApp app(dir, "preview");
  // The process id keeps runs apart: the deletion at the end does not wait, so an earlier
  // namespace may still be there when the next run starts.
  const std::string ns = fmt::format("orvu-bench-preview-{}", ::getpid());
  const std::string kubectl =
      fmt::format("{} --kubeconfig={} --context=admin", app.vars.at("CLUSTER_KUBECTL"), app.kubeconfig.string());
  const std::string manifest = fmt::format(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: {}\ndata:\n  mode: new\n  size: \"3\"\n",
      ns);
  const fs::path file = app.home / "settings.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before kubectl reads it.
  std::ofstream(file) << manifest;
  const fs::path old_file = app.home / "old.yaml";
  std::ofstream(old_file) << fmt::format(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: {}\ndata:\n  mode: old\n", ns);
  // The server gets the old state: "mode: old" and no "size". The manifest to preview changes the
  // one and adds the other, so there is a difference to find in every run. The apply starts only
  // if the namespace was created.
  if (std::system(fmt::format("{} create namespace {} >/dev/null && {} apply --server-side --field-manager=orvu -f {} >/dev/null", kubectl,
                              ns, kubectl, old_file.string())
                      .c_str()) != 0) {
    std::fprintf(stderr, "could not create the ConfigMap\n");
    return 1;
  }

  const std::shared_ptr<ClusterSession> session = orvu_bench::connect(app, app.context("admin"));
  if (!session) return 1;
  // The same text as in settings.yaml, so both sides work out the same change.
  const Command command = ApplyCommand{CommandTarget{{"", "v1", "ConfigMap"}, ns, "settings"}, manifest};
  std::vector<double> ours;
  std::size_t lines = 0;
  for (int i = 0; i < kPreviewRuns + 1; ++i) {
    auto t = Clock::now();
    auto p = rt::block_on(rt::executor(), preview_once(session, command));
    const double ms = ms_since(t);
    // Two layers can fail: `p` when the task gave no result at all, `*p` when the preview itself
    // ended in a CoreError. The message takes its text from the layer that failed.
    if (!p || !*p) {
      std::fprintf(stderr, "preview failed: %s\n", p ? to_text(p->error()).c_str() : p.error().describe().c_str());
      return 1;
    }
    // The time is already taken, so counting the lines and taking the preview out of the session
    // by its id are not measured.
    lines = (*p)->diff.size();
    (void)session->previews().take((*p)->id);
    if (i > 0) ours.push_back(ms);
  }
  disconnect_session(*app.state, app.context("admin"));

  // kubectl diff exits 1 when it found a difference.
  std::vector<double> theirs;
  for (int i = 0; i < kPreviewRuns + 1; ++i) {
    // A new cache directory for each run makes kubectl do its discovery again, as the preview
    // does.
    const fs::path cache = app.home / fmt::format("kubectl-cache-{}", i);
    const std::string cmd = fmt::format("{} diff --server-side --field-manager=orvu -f {} --cache-dir={} >/dev/null 2>&1", kubectl,
                                        file.string(), cache.string());
    auto t = Clock::now();
    const int status = std::system(cmd.c_str());
    const double ms = ms_since(t);
    // Only exit status 1 counts. 0 would mean that nothing differed, a higher one that kubectl
    // failed, and a death by signal has no exit status. The output was discarded, so the message
    // gives the command to repeat by hand.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      std::fprintf(stderr, "kubectl diff found no difference or failed: %s\n", cmd.c_str());
      return 1;
    }
    if (i > 0) theirs.push_back(ms);
  }
  std::system(fmt::format("{} delete namespace {} --wait=false >/dev/null 2>&1", kubectl, ns).c_str());

  std::printf("line diff of two %.1f MiB texts, 3 lines changed (%zu lines): %.1f ms median of %d (target <= %.0f ms)\n",
              static_cast<double>(before.size()) / (1 << 20), diff_lines, diff_ms, kDiffRuns, kDiffTargetMs);
  const double ratio = orvu_bench::report_against_kubectl(fmt::format("preview of an apply ({} diff lines)", lines),
                                                          ours, "kubectl diff --server-side -f", theirs);
  // The exit status is 0 only if the diff's median and the ratio both meet their targets.
  return diff_ms <= kDiffTargetMs && ratio <= kRatioTarget ? 0 : 1;
}

}  // namespace

int main() { return orvu_bench::with_test_cluster(&run); }
