#pragma once
// The pump of a per-call stream (a log stream, a shell): what a broadcast of
// items and a watched status give goes to the page's Channel. Both receivers
// signal one Wakeup (see subscription_pump); each pass takes what is there
// from each without waiting and serves one of them, chosen at random when
// both are ready. The pump ends when a send fails, when it is aborted, or
// when the items close (the stream was released): then the newest status
// not sent yet goes out first (a stream failed at once, a disconnect's
// "ended").
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "k8s_app/channel_send.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// One channel message: built here, or written as JSON text already.
using PumpMessage = std::variant<boost::json::object, std::shared_ptr<const std::string>>;

inline platform::runtime::Task<bool> send_pump_message(platform::shell::Channel& channel, PumpMessage message) {
  if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&message))
    co_return co_await send_message_text(channel, std::move(*text));
  co_return co_await send_message(channel, std::move(std::get<boost::json::object>(message)));
}

// {"kind": "status", "status": <the status as JSON>}.
template <class Status>
boost::json::object status_message(const Status& status) {
  return boost::json::object{{"kind", "status"}, {"status", to_json(status)}};
}

// `message(item)` gives the channel message of one item; `lagged(missed)`
// answers a receiver that fell behind and lost `missed` items, with a
// message to send or none.
template <class Item, class Status, class Message, class Lagged>
platform::runtime::Task<void> stream_pump(platform::shell::Channel channel,
                                          platform::runtime::broadcast::Receiver<Item> items,
                                          platform::runtime::watch::Receiver<Status> status, Message message,
                                          Lagged lagged) {
  namespace rt = platform::runtime;
  rt::Wakeup wake;
  items.wake(wake);
  status.wake(wake);
  std::minstd_rand pick(std::random_device{}());
  std::optional<rt::RecvResult<Item>> item;
  std::optional<rt::RecvResult<Status>> change;
  bool status_closed = false;
  while (true) {
    if (!item) {
      auto r = items.try_recv();
      if (r || !r.error().is_empty()) item.emplace(std::move(r));
    }
    if (!change && !status_closed) {
      auto r = status.try_changed();
      if (r || !r.error().is_empty()) change.emplace(std::move(r));
    }
    if (!item && !change) {
      co_await wake.wait();
      continue;
    }
    const bool serve_status = change && (!item || (pick() & 1) != 0);
    if (serve_status) {
      auto r = std::move(*change);
      change.reset();
      if (!r) {
        // Released: what items are still held go out, then the pump ends.
        status_closed = true;
        continue;
      }
      // Each send is its own statement on a named value (g++ 12 mishandles a
      // by-value coroutine argument inside a co_await in a condition).
      boost::json::object m = status_message(*r);
      const bool sent = co_await send_message(channel, std::move(m));
      if (!sent) break;
      continue;
    }
    auto r = std::move(*item);
    item.reset();
    if (r) {
      PumpMessage m = message(*r);
      const bool sent = co_await send_pump_message(channel, std::move(m));
      if (!sent) break;
      continue;
    }
    if (r.error().is_lagged()) {
      std::optional<PumpMessage> m = lagged(r.error().missed);
      if (!m) continue;
      const bool sent = co_await send_pump_message(channel, std::move(*m));
      if (!sent) break;
      continue;
    }
    if (!change && !status_closed) change.emplace(status.try_changed());
    if (change && *change) {
      boost::json::object m = status_message(**change);
      (void)co_await send_message(channel, std::move(m));
    }
    break;
  }
}

}  // namespace k8s_app
