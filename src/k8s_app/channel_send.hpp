#pragma once
// Sending one message of a pump to its Channel. Both answer false once the
// page or the channel is gone, which ends the pump.
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

inline platform::runtime::Task<bool> send_message(platform::shell::Channel& channel, boost::json::object message) {
  co_return co_await channel.async_send(boost::json::value(std::move(message)), platform::runtime::use_task);
}

// A message already written as JSON text (a batch's text is shared by every
// pump of the watch). Queued straight away when the page has room; only a
// full queue costs a wait.
inline platform::runtime::Task<bool> send_message_text(platform::shell::Channel& channel,
                                                       std::shared_ptr<const std::string> message) {
  using SendNow = platform::shell::Channel::SendNow;
  switch (channel.try_send_text(message)) {
    case SendNow::Sent: co_return true;
    case SendNow::Gone: co_return false;
    case SendNow::Full: break;
  }
  co_return co_await channel.async_send_text(std::move(message), platform::runtime::use_task);
}

}  // namespace k8s_app
