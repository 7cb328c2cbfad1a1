#include "k8s_app/subscription_pump.hpp"

#include <optional>

#include "k8s_app/channel_send.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace rt = platform::runtime;
namespace bj = boost::json;
using k8s_core::RowBatch;
using k8s_core::SubStatus;

namespace {

constexpr std::string_view kLog = "k8s_app_lib::cluster";

}  // namespace

// Both receivers signal one Wakeup, so the pump waits on a single operation
// and each batch or status change wakes it once; it then takes what is there
// from each receiver without waiting. (A race of two receives would start two
// receives per wait and cancel the loser, unwinding it by an exception, for
// every batch of every view.)
rt::Task<void> subscription_pump(PumpInputs in) {
  rt::Wakeup wake;
  in.events.wake(wake);
  in.status.wake(wake);
  std::optional<rt::RecvResult<RowBatch>> batch;
  std::optional<rt::RecvResult<SubStatus>> status;
  while (true) {
    if (!batch) {
      auto r = in.events.try_recv();
      if (r || !r.error().is_empty()) batch.emplace(std::move(r));
    }
    if (!status) {
      auto r = in.status.try_changed();
      if (r || !r.error().is_empty()) status.emplace(std::move(r));
    }
    if (!batch && !status) {
      co_await wake.wait();
      continue;
    }
    // Batches first: the watch publishes a list's rows before the status
    // that follows them (ready after a list), so a page never reads ready
    // beside rows that are still on their way. A status waits only while
    // batches are queued, and they go out at once.
    if (status && !batch) {
      auto r = std::move(*status);
      status.reset();
      if (!r) break;  // the status channel closed
      if (!co_await send_message(in.channel, k8s_core::status_message(*r))) break;
      continue;
    }
    auto r = std::move(*batch);
    batch.reset();
    if (r) {
      if (!co_await send_message_text(in.channel, (*r)->message_text())) break;
      continue;
    }
    if (!r.error().is_lagged()) break;  // the broadcast closed
    LOG_WARN(kLog, "receiver lagged, resyncing", {"missed", r.error().missed});
    auto rows = in.current_rows ? in.current_rows() : k8s_core::RowTexts{};
    auto text = std::make_shared<const std::string>(k8s_core::resync_message_from_texts(rows));
    if (!co_await send_message_text(in.channel, std::move(text))) break;
  }
}

rt::JoinHandle<void> spawn_subscription_pump(const rt::Executor& pumps, PumpInputs in) {
  return rt::spawn(pumps ? pumps : rt::executor(), subscription_pump(std::move(in)), "subscription pump");
}

std::function<k8s_core::RowTexts()> hub_rows(std::shared_ptr<k8s_core::SubscriptionHub> hub, k8s_core::Gvk gvk,
                                             k8s_core::Scope scope) {
  return [hub = std::move(hub), gvk = std::move(gvk), scope = std::move(scope)] {
    return hub->subscription_row_texts(gvk, scope).value_or(k8s_core::RowTexts{});
  };
}

}  // namespace k8s_app
