/*
 * Builds an Invocation for a test and records how it was answered. make_call parses JSON text and
 * passes it to make_payload_call, which installs a RecordingReply and returns the Invocation
 * together with the Settled that this reply writes to. Settled is the meeting point of both sides:
 * the reply changes it under its mutex and notifies, while the test blocks in wait or reads count.
 * MapStates answers state lookups by type, and RecordingChannel keeps the messages sent through
 * it.
 */
#pragma once
// In-process stand-ins for the shell's side of an invocation: a reply that
// records how it was settled, a state registry and page channels.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "k8s_app/invocation.hpp"

namespace k8s_app::testing {

// Everything a reply saw; shared with the test, which outlives the reply.
struct Settled {
  std::mutex mu;
  std::condition_variable cv;
  int answers = 0;
  std::optional<boost::json::value> resolved;
  std::optional<std::string> rejected;

  // An answer given before the call counts too, because the predicate is checked first. Returns
  // false when the limit passes without one.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return answers > 0; });
  }
  int count() {
    std::lock_guard lock(mu);
    return answers;
  }
};

class RecordingReply : public Reply {
 public:
  explicit RecordingReply(std::shared_ptr<Settled> s) : s_(std::move(s)) {}
  void resolve(boost::json::value value) override {
    std::lock_guard lock(s_->mu);
    // A counter, not a flag, so a reply settled twice shows as 2.
    ++s_->answers;
    s_->resolved = std::move(value);
    s_->cv.notify_all();
  }
  void reject(std::string text) override {
    std::lock_guard lock(s_->mu);
    ++s_->answers;
    s_->rejected = std::move(text);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Settled> s_;
};

class MapStates : public StateLookup {
 public:
  template <class T>
  void manage(std::shared_ptr<T> s) {
    // The key is the static type T: a second object of the same T replaces the first, and a lookup
    // by a base class finds nothing.
    map_[std::type_index(typeid(T))] = std::move(s);
  }
  std::shared_ptr<void> find(std::type_index type) const override {
    auto it = map_.find(type);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

class RecordingChannel : public Channel {
 public:
  bool send(boost::json::value message) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
    return true;
  }
  std::mutex mu;
  std::vector<boost::json::value> messages;
};

struct Call {
  Invocation inv;
  std::shared_ptr<Settled> settled = std::make_shared<Settled>();
};

inline Call make_payload_call(std::string command, Payload payload, std::shared_ptr<const StateLookup> states = nullptr) {
  Call c;
  c.inv.command = std::move(command);
  c.inv.payload = std::move(payload);
  c.inv.states = std::move(states);
  // The reply holds its own reference to Settled, so the record survives whichever of the two goes
  // first.
  c.inv.reply = std::make_unique<RecordingReply>(c.settled);
  return c;
}

inline Call make_call(std::string command, std::string_view json_args,
                      std::shared_ptr<const StateLookup> states = nullptr) {
  return make_payload_call(std::move(command), Payload{boost::json::parse(json_args)}, std::move(states));
}

}  // namespace k8s_app::testing
