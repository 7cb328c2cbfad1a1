/*
 * Keeps a page's outgoing frames in order and counts their bytes against a limit. Under one mutex,
 * a push hands its frame to a parked reader, queues it, or parks it as a waiter; a pop takes the
 * front frame and then lets waiters into the freed room. Handlers are moved into locals under the
 * lock and called after it is released, because a directly called handler may re-enter the queue
 * and the mutex is not recursive. A reader is parked only while no frame is queued, and closing is
 * final.
 */
#include "platform/shell/page_queue.hpp"


namespace platform::shell {

namespace {

template <class Handler, class... Args>
void complete_later(Handler h, Args... args) {
  std::move(h)(std::move(args)...);
}

}  // namespace

std::string Frame::text() && {
  // A frame with only a head gives up its string without a copy; otherwise the parts are joined,
  // and the shared text is copied because other frames may still hold it.
  if (!shared_ && tail_.empty()) return std::move(head_);
  std::string out;
  out.reserve(size());
  for (auto part : parts()) out.append(part);
  return out;
}

void PageQueue::complete(PushHandler handler, bool ok) { complete_later(std::move(handler), ok); }

// With a limit of 100 and 90 bytes queued, a 10-byte frame fits and an 11-byte one does not. Any
// existing waiter also means no room, so a small frame cannot overtake it.
bool PageQueue::has_room_locked(std::size_t frame_size) const {
  return waiters_.empty() && (frames_.empty() || bytes_ + frame_size <= limit_);
}

std::optional<PageQueue::PopHandler> PageQueue::append_locked(Frame frame, std::optional<Frame>& handed) {
  // The size is counted before the move, which may empty the frame.
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  if (!reader_) return std::nullopt;
  std::optional<PopHandler> reader = std::move(reader_);
  // A moved-from optional still holds a value, so without the reset the next push would find a
  // reader that is already used up.
  reader_.reset();
  handed = take_front();
  return reader;
}

// Checks neither the limit nor the waiters, so its frame can go ahead of parked ones and lift the
// byte count above the limit.
bool PageQueue::push(Frame frame) {
  std::optional<PopHandler> reader;
  std::optional<Frame> handed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    reader = append_locked(std::move(frame), handed);
  }
  if (reader) complete_later(std::move(*reader), std::move(handed));
  return true;
}

PageQueue::TryPush PageQueue::try_push(Frame frame) {
  std::optional<PopHandler> reader;
  std::optional<Frame> handed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return TryPush::Closed;
    if (!has_room_locked(frame.size())) return TryPush::Full;
    reader = append_locked(std::move(frame), handed);
  }
  if (reader) complete_later(std::move(*reader), std::move(handed));
  return TryPush::Queued;
}

void PageQueue::start_push(Frame frame, PushHandler handler) {
  std::optional<PopHandler> reader;
  std::optional<Frame> handed;
  bool queued = false;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      closed = true;
    } else if (has_room_locked(frame.size())) {
      reader = append_locked(std::move(frame), handed);
      queued = true;
    } else {
      // The handler is moved away only here, so the two flags below guarantee that it is completed
      // at most once by this call.
      waiters_.push_back(Waiter{std::move(frame), std::move(handler)});
    }
  }
  if (closed) complete_later(std::move(handler), false);
  if (queued) complete_later(std::move(handler), true);
  if (reader) complete_later(std::move(*reader), std::move(handed));
}

void PageQueue::start_pop(PopHandler handler) {
  std::optional<Frame> frame;
  std::deque<PushHandler> admitted;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      complete_later(std::move(handler), std::optional<Frame>());
      return;
    }
    if (frames_.empty()) {
      reader_ = std::move(handler);
      return;
    }
    frame = take_front();
    admit_waiters(admitted);
  }
  complete_later(std::move(handler), std::move(frame));
  for (auto& h : admitted) complete_later(std::move(h), true);
}

std::optional<std::string> PageQueue::try_pop() {
  auto frame = try_pop_frame();
  if (!frame) return std::nullopt;
  return std::move(*frame).text();
}

std::optional<Frame> PageQueue::try_pop_frame() {
  std::optional<Frame> frame;
  std::deque<PushHandler> admitted;
  {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    frame = take_front();
    admit_waiters(admitted);
  }
  for (auto& h : admitted) complete_later(std::move(h), true);
  return frame;
}

std::optional<Frame> PageQueue::take_front() {
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= f.size();
  return f;
}

void PageQueue::admit_waiters(std::deque<PushHandler>& done) {
  // Stops at the first waiter that does not fit, even if a later one would: with a limit of 100
  // and 30 bytes queued, a waiting 80 also holds back a 5 behind it.
  while (!waiters_.empty() && (frames_.empty() || bytes_ + waiters_.front().frame.size() <= limit_)) {
    bytes_ += waiters_.front().frame.size();
    frames_.push_back(std::move(waiters_.front().frame));
    done.push_back(std::move(waiters_.front().handler));
    waiters_.pop_front();
  }
}

void PageQueue::close() {
  std::deque<Waiter> waiters;
  std::optional<PopHandler> reader;
  {
    std::lock_guard lock(mu_);
    // A second close finds nothing left to complete.
    if (closed_) return;
    closed_ = true;
    waiters.swap(waiters_);
    frames_.clear();
    bytes_ = 0;
    reader = std::move(reader_);
    reader_.reset();
  }
  for (auto& w : waiters) complete_later(std::move(w.handler), false);
  if (reader) complete_later(std::move(*reader), std::optional<Frame>());
}

bool PageQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t PageQueue::queued_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t PageQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace platform::shell
