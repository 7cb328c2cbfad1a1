#pragma once
// A real shell with one page, driven in-process: calls are built as the
// bridge builds them, and the page's answers and channel messages are read
// back from its outgoing queue as the frames the page would receive.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "platform/shell/shell.hpp"

namespace k8s_app::testing {

namespace bj = boost::json;

// Everything the page received for one call id.
struct Answer {
  int count = 0;  // answers seen: exactly one when all is well
  std::optional<bj::value> ok;
  std::optional<std::string> err;
};

class ShellPage {
 public:
  ShellPage() : shell(io.get_executor()), page(shell.open_page("http://127.0.0.1:1/")) {}

  struct Call {
    std::uint64_t id;
    platform::shell::Invocation inv;
  };
  Call call(std::string command, std::string_view json_args) {
    auto id = next_id_++;
    // The message text as the page's bridge sends it, arguments under "args".
    std::string source = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + bj::serialize(bj::value(command)) +
                         ",\"args\":" + std::string(json_args) + "}";
    return Call{id, platform::shell::Invocation(shell, page, id, std::move(command), bj::parse(json_args),
                                                std::move(source))};
  }

  // Waits (up to `limit`) for the answer of call `id`, then gathers any
  // further frame for it that is already queued.
  Answer answer(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      drain();
      std::lock_guard lock(mu_);
      if (answers_.contains(id) || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    return it == answers_.end() ? Answer{} : it->second;
  }
  // Without waiting: has call `id` been answered yet?
  bool answered(std::uint64_t id) {
    drain();
    std::lock_guard lock(mu_);
    return answers_.contains(id);
  }
  // Channel frames received so far for callback `cb`: {index, message} or {index, end}.
  std::vector<bj::object> channel(std::uint64_t cb) {
    drain();
    std::lock_guard lock(mu_);
    return channels_[cb];
  }
  // The messages of channel `cb` so far (its end marker left out).
  std::vector<bj::object> payloads(std::uint64_t cb) {
    std::vector<bj::object> out;
    for (const auto& f : channel(cb))
      if (const auto* m = f.if_contains("message")) out.push_back(m->as_object());
    return out;
  }
  // The messages of channel `cb` once `n` have arrived (or what came in 10 s).
  std::vector<bj::object> messages(std::uint64_t cb, std::size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<bj::object> got;
    while (std::chrono::steady_clock::now() < end) {
      got = payloads(cb);
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }

  boost::asio::io_context io;
  platform::shell::Shell shell;
  std::shared_ptr<platform::shell::PageLink> page;

 private:
  void drain() {
    while (auto frame = page->queue().try_pop()) {
      auto v = bj::parse(*frame).as_object();
      std::lock_guard lock(mu_);
      if (auto* id = v.if_contains("id")) {
        auto& a = answers_[id->to_number<std::uint64_t>()];
        ++a.count;
        if (auto* ok = v.if_contains("ok")) a.ok = *ok;
        if (auto* err = v.if_contains("err")) a.err = std::string(err->as_string());
      } else if (auto* cb = v.if_contains("cb")) {
        channels_[cb->to_number<std::uint64_t>()].push_back(v.at("payload").as_object());
      }
    }
  }
  std::uint64_t next_id_ = 1;
  std::mutex mu_;
  std::map<std::uint64_t, Answer> answers_;
  std::map<std::uint64_t, std::vector<bj::object>> channels_;
};

}  // namespace k8s_app::testing
