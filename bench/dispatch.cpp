// In-process dispatch of a synchronous command with a 100-element list
// argument, through the shell's invocation and reply path as the bridge uses
// it; and 1,000 sequential app_version calls over the loopback bridge against
// the real program. Target: at most 10 us per in-process call; over the
// bridge p50 at most 0.5 ms, p99 at most 2 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "k8s_app/dispatcher.hpp"
#include "support/bridge_client.hpp"

namespace {

namespace bj = boost::json;

std::vector<std::uint64_t> heartbeat(std::string, std::vector<std::uint64_t> leases) { return leases; }

// Mean time of one in-process call, in microseconds.
double sync_dispatch_list100() {
  auto table = std::make_shared<k8s_app::CommandTable>();
  table->add(k8s_app::sync_command("heartbeat", "bench", &heartbeat, k8s_app::text("context"),
                                   k8s_app::u64_list("leases")));
  boost::asio::thread_pool pool(1);
  k8s_app::Dispatcher d(table, pool.get_executor(), nullptr);
  boost::asio::io_context io;
  platform::shell::Shell shell(io.get_executor());
  auto page = shell.open_page("http://127.0.0.1:1/");
  bj::array leases;
  for (std::uint64_t i = 0; i < 100; ++i) leases.push_back(1000 + i);
  const bj::value args = bj::object{{"context", "kind-prod"}, {"leases", leases}};
  constexpr int kCalls = 100000;
  std::uint64_t id = 0;
  auto once = [&] {
    platform::shell::Invocation inv(shell, page, ++id, "heartbeat", args);
    d.invoke_dispatch(inv);
    auto frame = page->queue().try_pop();
    if (!frame || frame->find("\"ok\"") == std::string::npos) std::abort();
  };
  for (int i = 0; i < 1000; ++i) once();  // warm up
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) once();
  auto t1 = std::chrono::steady_clock::now();
  pool.join();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kCalls;
}

}  // namespace

int main() {
  double sync_us = sync_dispatch_list100();
  std::printf("sync dispatch, 100-element list: %.2f us per call\n", sync_us);
  orvu_test::TempDir home;
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.args.clear();
  opts.env = {{"ORVU_LOG", "warn"}};
  auto c = orvu_test::BridgeClient::start(std::move(opts));
  if (!c) {
    std::fprintf(stderr, "bench: %s\n", c.error().c_str());
    return 1;
  }
  for (int i = 0; i < 100; ++i) (void)(*c)->invoke("app_version");  // warm up
  std::vector<double> us;
  us.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*c)->invoke("app_version");
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "bench: %s\n", r.error().c_str());
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  (*c)->stop();
  std::printf("dispatch: sync %.2f us/call (100-element list), bridge app_version p50 %.0f us, p99 %.0f us\n", sync_us,
              us[499], us[989]);
  return 0;
}
