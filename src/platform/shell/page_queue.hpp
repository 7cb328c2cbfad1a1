#pragma once
// The outgoing queue of one page: every frame the back end sends to a page
// (answers, channel messages, event deliveries) passes through it in order.
// It is bounded in bytes for channel messages, which wait for room, so a page
// that reads slowly slows the stream's producer instead of filling memory;
// answers and end markers are always queued (an answer is bounded only by
// memory, and an end marker must never be lost). Thread-safe: producers may run
// on any thread; completions run on the executor associated with each handler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace platform::shell {

// Wraps a completion handler so that completing it posts it to its own
// executor: a completion never runs inside the caller (who may hold a lock,
// or be the very coroutine that is about to suspend on it).
template <class Handler>
auto post_on_completion(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](auto... args) mutable {
    auto ex = work.get_executor();
    boost::asio::post(ex, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    work.reset();
  };
}

// One frame for the page. Most frames are one text. A channel message whose
// text many channels send alike (a batch of rows that every view of one watch
// receives) keeps that text by reference between the frame's own head and
// tail, so it is written once and never copied per channel on its way to the
// transport.
class Frame {
 public:
  Frame() = default;
  Frame(std::string text) : head_(std::move(text)) {}  // NOLINT: a plain text is a frame
  Frame(const char* text) : head_(text) {}             // NOLINT
  Frame(std::string head, std::shared_ptr<const std::string> shared, std::string tail)
      : head_(std::move(head)), shared_(std::move(shared)), tail_(std::move(tail)) {}

  std::size_t size() const noexcept { return head_.size() + (shared_ ? shared_->size() : 0) + tail_.size(); }
  // The frame's text in order: head, shared part, tail (some may be empty).
  std::array<std::string_view, 3> parts() const noexcept {
    return {head_, shared_ ? std::string_view(*shared_) : std::string_view(), tail_};
  }
  // The whole frame as one text.
  std::string text() &&;

 private:
  std::string head_;
  std::shared_ptr<const std::string> shared_;
  std::string tail_;
};

class PageQueue {
 public:
  using PushHandler = boost::asio::any_completion_handler<void(bool)>;
  using PopHandler = boost::asio::any_completion_handler<void(std::optional<Frame>)>;

  explicit PageQueue(std::size_t limit_bytes) : limit_(limit_bytes) {}
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Queues at once, whatever the fill. False (and the frame discarded) once
  // the page is gone.
  bool push(Frame frame);

  // Queues when there is room (or the queue is empty: one frame larger than
  // the bound still goes), else waits behind earlier waiting frames. Completes
  // with true once queued, with false when the page went away first.
  template <class Token>
  auto async_push(Frame frame, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Frame f) {
          start_push(std::move(f), PushHandler(post_on_completion(std::move(handler))));
        }, token,
        std::move(frame));
  }
  // Queues at once when async_push would not wait (nobody waits before it and
  // the frame fits); Full (the frame dropped) when it would, Closed once the
  // page is gone.
  enum class TryPush : std::uint8_t { Queued, Full, Closed };
  TryPush try_push(Frame frame);

  // The same as a plain call, for callers that assign something (a channel's
  // index) under their own lock together with the queue position. The handler
  // is called directly, outside the queue's lock: wrap it with
  // post_on_completion() unless it may run inside the caller.
  void start_push(Frame frame, PushHandler handler);

  // The writer's side: completes with the next frame, or with nullopt once the
  // queue is closed. One pop at a time.
  template <class Token>
  auto async_pop(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<Frame>)>(
        [this](auto handler) { start_pop(PopHandler(post_on_completion(std::move(handler)))); }, token);
  }
  void start_pop(PopHandler handler);  // the handler as for start_push

  // Completes a push handler with `ok` (see start_push).
  static void complete(PushHandler handler, bool ok);

  // Non-waiting pop, for tests and synchronous writers: the frame as one text.
  std::optional<std::string> try_pop();
  std::optional<Frame> try_pop_frame();

  // The page is gone: waiting producers complete with false, a waiting writer
  // with nullopt, queued frames are dropped and later pushes discarded.
  void close();
  bool closed() const;
  std::size_t queued_bytes() const;
  std::size_t waiting() const;
  std::size_t limit() const noexcept { return limit_; }

 private:
  struct Waiter {
    Frame frame;
    PushHandler handler;
  };
  // Moves waiting frames into the queue while they fit; collects completions.
  void admit_waiters(std::deque<PushHandler>& done);
  std::optional<Frame> take_front();
  // Under the lock: a push would not wait (nobody waits before it, and the
  // frame fits or the queue is empty).
  bool has_room_locked(std::size_t frame_size) const;
  // Under the lock: queues the frame and, when a reader waits, takes it out
  // with the front frame for it to be completed after the lock.
  std::optional<PopHandler> append_locked(Frame frame, std::optional<Frame>& handed);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  std::deque<Waiter> waiters_;
  std::optional<PopHandler> reader_;
  bool closed_ = false;
};

}  // namespace platform::shell
