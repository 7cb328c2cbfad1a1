#pragma once
// Channels between tasks (and plain threads): one-shot, queue, watch and
// broadcast. All are thread-safe between different handles; one handle object
// is used by one task at a time. Receiving suspends the task (cancellation
// through its slot, like any other await: an aborted receive takes nothing);
// sending never blocks a thread.
//
//   oneshot::channel<T>()      one value, once; the receiver learns when the
//                              sender went away without sending.
//   queue::channel<T>(cap)     bounded, many senders, one receiver; send()
//                              waits while the queue is full (backpressure);
//                              closed when the last sender is gone, after the
//                              receiver has drained what was sent.
//   queue::unbounded_channel<T>() the same without a bound: try_send() never
//                              finds it full.
//   watch::channel<T>(init)    the latest value; receivers wait for a newer
//                              one; a new receiver counts the current value as
//                              seen; closed when the sender is gone.
//   broadcast::channel<T>(cap) every receiver gets every value, through a ring
//                              of `cap` slots; a receiver that falls more than
//                              `cap` behind loses the oldest values and is told
//                              how many (RecvError::Lagged), then continues
//                              with the oldest value still held; closed when
//                              the last sender is gone.
//   Wakeup                     one waiting task woken by several sources: a
//                              broadcast or watch receiver signals it on every
//                              value and when its channel closes, so a task that
//                              serves two channels waits on one operation.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace platform::runtime {

struct RecvError {
  enum class Kind : std::uint8_t {
    Closed,  // no sender left (and nothing left to receive)
    Lagged,  // broadcast only: `missed` values were lost; receive again
    Empty,   // try_recv only: nothing there yet
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  static RecvError closed() noexcept { return {Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t n) noexcept { return {Kind::Lagged, n}; }
  static RecvError empty() noexcept { return {Kind::Empty, 0}; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool is_empty() const noexcept { return kind == Kind::Empty; }
  bool operator==(const RecvError&) const = default;
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

enum class TrySend : std::uint8_t { Sent, Full, Closed };

// ===========================================================================
// A wake-up of one waiting task. signal() may come from any thread and from
// several sources; a signal while nobody waits is kept (once) and ends the
// next wait at once. After wait() the task looks at each of its sources
// without waiting (try_recv, try_changed): a signal is only a hint that one of
// them may have something. A single parked operation per wait, instead of a
// race of one receive per source, means one wake per value and no losing
// branch to cancel.
class Wakeup {
 public:
  struct State {
    std::mutex mutex;
    bool pending = false;
    detail::WaitList<> waiters;
  };

  Wakeup() : st_(std::make_shared<State>()) {}

  void signal() const { signal_state(*st_); }
  static void signal_state(State& st) {
    std::lock_guard lock(st.mutex);
    st.pending = true;
    st.waiters.complete_all(detail::error_code{});
  }
  // Completes once a signal came since the last wait ended (at once, without
  // suspending, if one is pending). Cancellable like any await.
  Task<void> wait() const {
    auto st = st_;
    {
      std::lock_guard lock(st->mutex);
      if (std::exchange(st->pending, false)) co_return;
    }
    co_await detail::wait_unless(st, &State::waiters, [p = st.get()] { return p->pending; });
    std::lock_guard lock(st->mutex);
    st->pending = false;
  }
  // A signal is pending (for tests).
  bool pending() const {
    std::lock_guard lock(st_->mutex);
    return st_->pending;
  }

  const std::shared_ptr<State>& state() const noexcept { return st_; }

 private:
  std::shared_ptr<State> st_;
};

namespace detail {

// The Wakeups registered with one channel, under the channel's mutex; the
// Wakeup's own mutex is always taken inside the channel's, never around it.
class WakeupList {
 public:
  void add(std::shared_ptr<Wakeup::State> w) { list_.push_back(std::move(w)); }
  void remove(const Wakeup::State* w) {
    auto it = std::find_if(list_.begin(), list_.end(), [w](const auto& p) { return p.get() == w; });
    if (it != list_.end()) list_.erase(it);
  }
  void signal_all() const {
    for (const auto& w : list_) Wakeup::signal_state(*w);
  }

 private:
  std::vector<std::shared_ptr<Wakeup::State>> list_;
};

// Registers `w` as the one Wakeup of a receiver of the channel state `st`
// (replacing the one in `slot`), and signals it once now so that a first
// wait looks at the receiver. Without a channel there is nothing to register.
template <class St>
void attach_wakeup(St* st, std::shared_ptr<Wakeup::State>& slot, const Wakeup& w) {
  if (!st) {
    w.signal();
    return;
  }
  std::lock_guard lock(st->mutex);
  if (slot) st->wakeups.remove(slot.get());
  slot = w.state();
  st->wakeups.add(slot);
  w.signal();
}

}  // namespace detail

// ===========================================================================
namespace oneshot {

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::WaitList<> waiters;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Hands the value over; false (value dropped) when the receiver is gone or
  // this sender was used already.
  bool send(T value) {
    auto st = std::move(st_);
    st_.reset();
    if (!st) return false;
    std::lock_guard lock(st->mutex);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    st->waiters.complete_all(detail::error_code{});
    return true;
  }
  // The receiver is gone: a send would be dropped.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->sender_gone = true;
    st_->waiters.complete_all(detail::error_code{});
    // Unlock before the state can go away with st_.
  }
  std::shared_ptr<State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value; Closed when the sender went away without sending (or the
  // value was taken already).
  Task<RecvResult<T>> receive() {
    auto st = st_;
    if (!st) co_return std::unexpected(RecvError::closed());
    co_await detail::wait_unless(st, &State<T>::waiters,
                                 [p = st.get()] { return p->value.has_value() || p->sender_gone; });
    co_return take(*st);
  }
  // Without waiting: the value, Empty, or Closed.
  RecvResult<T> try_receive() {
    if (!st_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(st_->mutex);
    if (!st_->value && !st_->sender_gone) return std::unexpected(RecvError::empty());
    return take_locked(*st_);
  }

 private:
  static RecvResult<T> take(State<T>& st) {
    std::lock_guard lock(st.mutex);
    return take_locked(st);
  }
  static RecvResult<T> take_locked(State<T>& st) {
    if (!st.value) return std::unexpected(RecvError::closed());
    RecvResult<T> r(std::move(*st.value));
    st.value.reset();
    return r;
  }
  void drop() {
    if (!st_) return;
    std::optional<T> unclaimed;  // destroyed outside the lock
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
    unclaimed = std::move(st_->value);
    st_->value.reset();
  }
  std::shared_ptr<State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

// ===========================================================================
namespace queue {

template <class T>
struct State;

// A reserved place in the queue, handed to a sender that waited for room.
// If it is dropped unused (the sender's executor shut down before it could
// resume), the place goes to the next waiting sender.
template <class T>
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->reserved;
    st_->grant_locked();
  }
  // With the state locked: gives the place back for the caller to fill.
  bool consume_locked() noexcept {
    if (!st_) return false;
    --st_->reserved;
    st_.reset();
    return true;
  }

 private:
  std::shared_ptr<State<T>> st_;
};

template <class T>
struct State : std::enable_shared_from_this<State<T>> {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  bool has_room_locked() const { return items.size() + reserved < capacity; }
  // Hands free places to waiting senders, first come first served.
  void grant_locked() {
    while (!send_waiters.empty() && has_room_locked()) {
      auto w = send_waiters.pop();
      ++reserved;
      w->complete(detail::error_code{}, Permit<T>(this->shared_from_this()));
    }
  }

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t reserved = 0;  // places promised to woken senders
  std::size_t senders = 1;
  bool receiver_gone = false;
  detail::WaitList<> recv_waiters;
  detail::WaitList<Permit<T>> send_waiters;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`, waiting while the queue is full. False (value dropped)
  // when the receiver is gone. Cancelled while waiting: the value is dropped
  // and operation_aborted thrown, like any cancelled await.
  Task<bool> send(T value) {
    auto st = st_;
    if (!st) co_return false;
    {
      std::lock_guard lock(st->mutex);
      if (st->receiver_gone) co_return false;
      if (st->send_waiters.empty() && st->has_room_locked()) {
        push_locked(*st, std::move(value));
        co_return true;
      }
    }
    // Named, not written inside the co_await expression (g++ 12, see runtime.hpp).
    auto initiation = [st](auto handler) {
      std::unique_lock lock(st->mutex);
      if (st->receiver_gone) {
        lock.unlock();
        detail::complete_now(std::move(handler), Permit<T>());
      } else if (st->send_waiters.empty() && st->has_room_locked()) {
        ++st->reserved;
        lock.unlock();
        detail::complete_now(std::move(handler), Permit<T>(st));
      } else {
        detail::park(st, &State<T>::send_waiters, std::move(handler));
      }
    };
    Permit<T> permit = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                            void(detail::error_code, Permit<T>)>(initiation, use_task);
    std::lock_guard lock(st->mutex);
    if (!permit.consume_locked() || st->receiver_gone) co_return false;
    push_locked(*st, std::move(value));
    co_return true;
  }

  // Without waiting. On Full or Closed `value` is left untouched.
  TrySend try_send(T&& value) {
    if (!st_) return TrySend::Closed;
    std::lock_guard lock(st_->mutex);
    if (st_->receiver_gone) return TrySend::Closed;
    if (!st_->send_waiters.empty() || !st_->has_room_locked()) return TrySend::Full;
    push_locked(*st_, std::move(value));
    return TrySend::Sent;
  }

  // The receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  static void push_locked(State<T>& st, T&& value) {
    st.items.push_back(std::move(value));
    st.recv_waiters.complete_all(detail::error_code{});
  }
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->recv_waiters.complete_all(detail::error_code{});
  }
  std::shared_ptr<State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The oldest queued value; Closed once the queue is empty and no sender is left.
  Task<RecvResult<T>> recv() {
    auto st = st_;
    if (!st) co_return std::unexpected(RecvError::closed());
    co_await detail::wait_unless(st, &State<T>::recv_waiters,
                                 [p = st.get()] { return !p->items.empty() || p->senders == 0; });
    std::lock_guard lock(st->mutex);
    co_return take_locked(*st);
  }
  // Without waiting: a value, Empty, or Closed.
  RecvResult<T> try_recv() {
    if (!st_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(st_->mutex);
    if (st_->items.empty() && st_->senders > 0) return std::unexpected(RecvError::empty());
    return take_locked(*st_);
  }
  // Values waiting in the queue.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }

 private:
  static RecvResult<T> take_locked(State<T>& st) {
    if (st.items.empty()) return std::unexpected(RecvError::closed());
    RecvResult<T> r(std::move(st.items.front()));
    st.items.pop_front();
    st.grant_locked();
    return r;
  }
  void drop() {
    if (!st_) return;
    std::deque<T> unread;  // destroyed outside the lock
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
    unread.swap(st_->items);
    // Waiting senders learn that the receiver is gone: empty permits.
    while (auto w = st_->send_waiters.pop()) w->complete(detail::error_code{}, Permit<T>());
  }
  std::shared_ptr<State<T>> st_;
};

// A queue holding at most `capacity` values (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A queue without a bound, for senders that must never wait (keystrokes
// handed on by a command on the main thread): try_send() never answers Full,
// only Closed once the receiver is gone. Only for values whose producer is
// a person or otherwise slow; a fast producer would fill memory.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace queue

// ===========================================================================
namespace watch {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // raised by every send
  bool sender_gone = false;
  std::size_t receivers = 0;
  detail::WaitList<> waiters;
  detail::WakeupList wakeups;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  // A receiver that has seen `seen` (the current version for a new one).
  Receiver(std::shared_ptr<State<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->receivers;
    }
  }
  // A copy has seen what `o` has seen; it does not signal `o`'s Wakeup.
  Receiver(const Receiver& o) : Receiver(o.st_, o.seen_) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_), wake_(std::move(o.wake_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    std::swap(wake_, o.wake_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
    if (wake_) st_->wakeups.remove(wake_.get());
  }

  // Signals `w` on every new value and when the sender goes (and once now,
  // so a first wait looks at this receiver). One Wakeup per receiver; a
  // second call replaces the first.
  void wake(const Wakeup& w) { detail::attach_wakeup(st_.get(), wake_, w); }
  // Without waiting: the newest value if this receiver has not seen it
  // (marked seen now), Closed when the sender is gone and nothing unseen is
  // left, else Empty.
  RecvResult<T> try_changed() {
    if (!st_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(st_->mutex);
    if (st_->version != seen_) {
      seen_ = st_->version;
      return st_->value;
    }
    if (st_->sender_gone) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

  // Waits for a value this receiver has not seen, marks it seen and answers
  // it (the newest one: values overwritten meanwhile are skipped). Closed when
  // the sender is gone and nothing unseen is left.
  Task<RecvResult<T>> changed() {
    auto st = st_;
    if (!st) co_return std::unexpected(RecvError::closed());
    co_await detail::wait_unless(st, &State<T>::waiters,
                                 [p = st.get(), seen = seen_] { return p->version != seen || p->sender_gone; });
    // The wait ended on a new value or a gone sender, so this cannot be Empty.
    co_return try_changed();
  }
  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->sender_gone;
  }

 private:
  std::shared_ptr<State<T>> st_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Wakeup::State> wake_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Replaces the value and wakes every receiver (also without receivers: a
  // later subscriber sees it as its current value).
  void send(T value) {
    std::optional<T> old;  // destroyed outside the lock
    std::lock_guard lock(st_->mutex);
    old.emplace(std::exchange(st_->value, std::move(value)));
    ++st_->version;
    st_->waiters.complete_all(detail::error_code{});
    st_->wakeups.signal_all();
  }
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // A new receiver; the current value counts as seen by it.
  Receiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(st_->mutex);
      v = st_->version;
    }
    return Receiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->sender_gone = true;
    st_->waiters.complete_all(detail::error_code{});
    st_->wakeups.signal_all();
  }
  std::shared_ptr<State<T>> st_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<State<T>>(std::move(initial));
  return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace watch

// ===========================================================================
namespace broadcast {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::uint64_t tail() const { return head + ring.size(); }

  std::mutex mutex;
  std::deque<T> ring;      // the newest `capacity` values
  std::uint64_t head = 0;  // sequence number of ring.front()
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  detail::WaitList<> waiters;
  detail::WakeupList wakeups;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  // A receiver whose next value is the one numbered `next`.
  Receiver(std::shared_ptr<State<T>> st, std::uint64_t next) : st_(std::move(st)), next_(next) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->receivers;
    }
  }
  // A copy continues from the same place; it does not signal `o`'s Wakeup.
  Receiver(const Receiver& o) : Receiver(o.st_, o.next_) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_), wake_(std::move(o.wake_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    std::swap(wake_, o.wake_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
    if (wake_) st_->wakeups.remove(wake_.get());
  }

  // Signals `w` on every value sent and when the last sender goes (and once
  // now, so a first wait looks at this receiver). One Wakeup per receiver; a
  // second call replaces the first.
  void wake(const Wakeup& w) { detail::attach_wakeup(st_.get(), wake_, w); }

  // The next value; Lagged(n) when n values were overwritten before this
  // receiver got them (the next call answers the oldest value still held);
  // Closed when no sender is left and everything was received.
  Task<RecvResult<T>> recv() {
    auto st = st_;
    if (!st) co_return std::unexpected(RecvError::closed());
    co_await detail::wait_unless(st, &State<T>::waiters,
                                 [p = st.get(), next = next_] { return next < p->tail() || p->senders == 0; });
    std::lock_guard lock(st->mutex);
    co_return take_locked(*st);
  }
  // Without waiting: a value, Lagged, Empty, or Closed.
  RecvResult<T> try_recv() {
    if (!st_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(st_->mutex);
    if (next_ >= st_->tail() && st_->senders > 0) return std::unexpected(RecvError::empty());
    return take_locked(*st_);
  }

 private:
  RecvResult<T> take_locked(State<T>& st) {
    if (next_ < st.head) {
      const std::uint64_t missed = st.head - next_;
      next_ = st.head;
      return std::unexpected(RecvError::lagged(missed));
    }
    if (next_ < st.tail()) return st.ring[static_cast<std::size_t>(next_++ - st.head)];
    return std::unexpected(RecvError::closed());
  }
  std::shared_ptr<State<T>> st_;
  std::uint64_t next_ = 0;
  std::shared_ptr<Wakeup::State> wake_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) {
      st_->waiters.complete_all(detail::error_code{});
      st_->wakeups.signal_all();
    }
  }

  // Offers `value` to every current receiver and answers how many there are;
  // with none the value is dropped (0). Never waits: a full ring overwrites
  // its oldest value.
  std::size_t send(T value) {
    std::optional<T> evicted;  // destroyed outside the lock
    std::lock_guard lock(st_->mutex);
    if (st_->receivers == 0) return 0;
    st_->ring.push_back(std::move(value));
    if (st_->ring.size() > st_->capacity) {
      evicted.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
      ++st_->head;
    }
    st_->waiters.complete_all(detail::error_code{});
    st_->wakeups.signal_all();
    return st_->receivers;
  }
  // A new receiver that gets the values sent from now on.
  Receiver<T> subscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lock(st_->mutex);
      next = st_->tail();
    }
    return Receiver<T>(st_, next);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  std::shared_ptr<State<T>> st_;
};

// A ring of `capacity` values (0 counts as 1); T must be copyable.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<State<T>>(capacity);
  Receiver<T> rx(st, 0);
  return {Sender<T>(st), std::move(rx)};
}

}  // namespace broadcast

}  // namespace platform::runtime
