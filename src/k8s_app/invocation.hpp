#pragma once
// What the dispatcher needs from the desktop shell for one command call: the
// name, the payload, the managed states, the page's channels and a one-shot
// reply. The shell's command-handler hook hands these over; tests build them
// directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace k8s_app {

// The page always sends one JSON object; the shell can also deliver raw bytes,
// which no command accepts.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<boost::json::value, Bytes>;

// Settles the page's pending call: resolve with a JSON value or reject with
// one text. Called at most once (the dispatcher guarantees exactly once).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(boost::json::value value) = 0;
  virtual void reject(std::string text) = 0;
};

// The page's per-call stream: messages arrive in the order sent. False once
// the page has dropped the channel (the message is discarded).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(boost::json::value message) = 0;
};

// The shell's registry of managed shared states, keyed by type.
class StateLookup {
 public:
  virtual ~StateLookup() = default;
  virtual std::shared_ptr<void> find(std::type_index type) const = 0;

  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }
};

// The application handle the shell passes to commands that reach its plugins
// (start at login, updater). Defined by the shell.
class AppHandle;

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<const StateLookup> states;
  std::shared_ptr<AppHandle> app;
  // Opens the Channel the page created for this call, from the callback id
  // carried by the argument; nullptr when the page has no such callback.
  std::function<std::shared_ptr<Channel>(std::uint64_t)> open_channel;
  std::unique_ptr<Reply> reply;
};

}  // namespace k8s_app
