// What one more view of a watch costs: the same batches of rows delivered to
// one subscription and to ten, through the real pumps into the channels of a
// page, CPU time of the whole process. Each batch is what a watch publishes
// per flush while it lists a large kind (500 pod rows, one list page). The
// batch's message is written once and shared by every pump, so ten views
// should cost little more than one. Target: ten at most 1.5 times one.
//
// Prints the CPU time per batch for 1 and 10 subscribers (median of several
// rounds), the ratio and the target; exits 1 when over.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/subscription_pump.hpp"
#include "k8s_core/row_event.hpp"
#include "k8s_core/summary.hpp"
#include "support/measure.hpp"
#include "support/pods.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace {

using orvu_bench::median;

namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace k8s_core;

constexpr int kRowsPerBatch = 500;
constexpr int kBatches = 200;
constexpr int kRounds = 7;
constexpr double kTargetRatio = 1.5;

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bj::value pod(int i) {
  static const bj::value base = orvu_bench::running_pod();
  return orvu_bench::numbered_pod(base, i);
}

// Counts the frames the page receives without copying them, as the loopback
// writer hands a frame's parts to the socket; wakes the publisher once the
// expected number arrived.
struct PageReader {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::size_t wanted = 0;  // the publisher is woken once this many arrived

  void start(const std::shared_ptr<platform::shell::PageLink>& page, boost::asio::io_context& io) {
    page->queue().async_pop(boost::asio::bind_executor(io, [this, page, &io](std::optional<platform::shell::Frame> f) {
      if (!f) return;
      bool reached;
      {
        std::lock_guard lock(mu);
        ++frames;
        bytes += f->size();
        reached = frames == wanted;
      }
      if (reached) cv.notify_all();
      start(page, io);
    }));
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    wanted = n;
    cv.wait(lock, [&] { return frames >= n; });
  }
};

// CPU milliseconds per batch delivered to `subscribers` channels.
double run(int subscribers, const std::vector<std::vector<RowEvent>>& events) {
  // Made before the clock starts: building a batch is the watch's work, the
  // same however many views there are.
  std::vector<RowBatch> batches;
  for (const auto& e : events) batches.push_back(std::make_shared<const EventBatch>(e));
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  platform::shell::Shell shell(io.get_executor());
  auto page = shell.open_page("http://127.0.0.1:1/", std::size_t{1} << 30);
  PageReader reader;
  reader.start(page, io);

  auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(64);
  auto [status_tx, status_rx] = rt::watch::channel<SubStatus>(SubStatus::ready());
  std::vector<rt::JoinHandle<void>> pumps;
  // The pumps of one watch share the strand the hub keeps for them.
  const rt::Executor pump_strand = boost::asio::make_strand(rt::executor());
  for (int i = 0; i < subscribers; ++i) {
    k8s_app::PumpInputs in(platform::shell::Channel(page, 100 + static_cast<std::uint64_t>(i)));
    in.events = rows_tx.subscribe();
    in.status = status_rx;
    pumps.push_back(k8s_app::spawn_subscription_pump(pump_strand, std::move(in)));
  }

  const double t0 = cpu_ms();
  std::size_t expected = 0;
  for (auto& batch : batches) {
    (void)batch->message_text();  // as the watch task writes it at its flush
    rows_tx.send(std::move(batch));
    expected += static_cast<std::size_t>(subscribers);
    reader.wait_for(expected);
  }
  const double spent = cpu_ms() - t0;

  for (auto& p : pumps) p.abort();
  for (auto& p : pumps) (void)p.wait();
  shell.close_page(page);
  work.reset();
  io.stop();
  io_thread.join();
  return spent / static_cast<double>(batches.size());
}

}  // namespace

int main() {
  std::vector<std::vector<RowEvent>> batches(kBatches);
  for (int b = 0; b < kBatches; ++b) {
    batches[b].reserve(kRowsPerBatch);
    for (int i = 0; i < kRowsPerBatch; ++i)
      batches[b].push_back(RowApplied{summarize_object(pod(b * kRowsPerBatch + i), "Pod")});
  }
  (void)run(1, batches);  // warm-up: allocator, runtime threads
  std::vector<double> one, ten;
  for (int r = 0; r < kRounds; ++r) {
    one.push_back(run(1, batches));
    ten.push_back(run(10, batches));
  }
  const double m1 = median(one), m10 = median(ten);
  const double ratio = m10 / m1;
  std::printf("fan-out of a %d-row batch: 1 subscriber %.3f ms CPU, 10 subscribers %.3f ms CPU per batch\n",
              kRowsPerBatch, m1, m10);
  std::printf("fan-out ratio 10/1: %.2f (target %.1f) %s\n", ratio, kTargetRatio,
              ratio <= kTargetRatio ? "within target" : "OVER TARGET");
  return ratio <= kTargetRatio ? 0 : 1;
}
