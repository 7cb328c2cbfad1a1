// The runtime on real threads: tasks, abort, timers, the awaitable mutex, the
// channels and the main-thread executors. Every wait is bounded (kBound) so a
// fault shows up as a failure, never as a hung test.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/awaitable_mutex.hpp"
#include "platform/channels.hpp"
#include "platform/main_thread.hpp"
#include "platform/runtime.hpp"

#if defined(ORVU_HAVE_GTK)
#include <glib.h>
#endif

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using rt::RecvError;
using rt::Task;

namespace {

// Upper bound for anything that should happen "soon"; generous so that a
// loaded sanitizer build never fails on time, yet a hang ends the test.
constexpr auto kBound = 30s;
// A sleep that only ends by cancellation.
constexpr auto kForever = 1h;

// Blocks the calling test thread until the task has ended. The outer Result says whether the task
// itself failed; a task that returns a Result or RecvResult of its own leaves a second layer to
// check.
template <class T>
rt::Result<T> run(rt::Runtime& r, Task<T> t) {
  return rt::block_on(r.executor(), std::move(t));
}

// Fails the test (instead of hanging) when `t` takes longer than kBound.
template <class T>
Task<T> bounded(Task<T> t) {
  auto r = co_await rt::timeout(kBound, std::move(t));
  // The exception fails the surrounding task, so the caller sees an error in the outer Result.
  if (!r) throw std::runtime_error("timed out after the test bound");
  // For Task<void> there is no value to hand on, and the coroutine simply runs off its end.
  if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

// Sets a flag when destroyed: proves a task unwound.
struct Cleanup {
  // Not owned: the flag must outlive the coroutine frame that holds this object. It is atomic
  // because the frame can be destroyed on a worker while the test thread reads it.
  std::atomic<bool>* flag;
  ~Cleanup() { flag->store(true); }
};

// ---------------------------------------------------------------------------
// Tasks

Task<int> returns_value(int v) {
  // Suspends once, so the value is produced after a resume by the timer and not during the first
  // run.
  co_await rt::sleep(1ms);
  co_return v;
}
Task<int> throws_std_exception() {
  co_await rt::sleep(1ms);
  throw std::runtime_error("boom");
}
Task<int> throws_non_std() {
  co_await rt::sleep(1ms);
  // An int has no what(), so the outcome table expects the fixed text "unknown exception" as its
  // detail.
  throw 7;
}
Task<int> sleeps_forever(std::atomic<bool>* cleaned, rt::oneshot::Sender<bool> started) {
  // Built before the start signal goes out: whoever receives that signal knows that ending the
  // task from then on has to run ~Cleanup.
  Cleanup c{cleaned};
  started.send(true);
  co_await rt::sleep(kForever);
  co_return 1;
}

Task<bool> on_worker_of(rt::Runtime* r) {
  co_await rt::sleep(0ms);
  co_return r->on_worker_thread();
}

TEST(runtime_task, PoolHasAtLeastTwoThreadsAndRunsTasksOnThem) {
  // hardware_concurrency() may answer 0 when the count is unknown, so the floor of two is checked
  // separately.
  EXPECT_GE(rt::Runtime::default_threads(), 2u);
  EXPECT_GE(rt::Runtime::default_threads(), std::thread::hardware_concurrency());
  // One thread is below the minimum, and the pool is expected to raise it to kMinThreads.
  rt::Runtime r(1);
  EXPECT_EQ(r.threads(), rt::Runtime::kMinThreads);
  // The test's own thread does not belong to the pool. False here and true inside the task show
  // that the answer depends on the calling thread.
  EXPECT_FALSE(r.on_worker_thread());
  auto on_worker = run(r, on_worker_of(&r));
  ASSERT_TRUE(on_worker.has_value());
  EXPECT_TRUE(*on_worker);
}

TEST(runtime_task, OutcomesTable) {
  struct Case {
    const char* name;
    // A factory, because running a task uses it up while the table itself stays const.
    std::function<Task<int>()> make;
    // Empty means that failure is expected; only then are error_key and detail compared.
    std::optional<int> value;
    std::string error_key;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"value", [] { return returns_value(42); }, 42, "", ""},
      {"std exception", [] { return throws_std_exception(); }, std::nullopt, std::string(rt::kTaskFailed), "boom"},
      {"other exception", [] { return throws_non_std(); }, std::nullopt, std::string(rt::kTaskFailed),
       "unknown exception"},
  };
  rt::Runtime r(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = rt::spawn(r.executor(), c.make(), c.name);
    // Blocks until the task ends and takes the result out of the handle, which still counts as
    // finished afterwards.
    auto res = h.wait();
    EXPECT_TRUE(h.is_finished());
    if (c.value) {
      ASSERT_TRUE(res.has_value()) << res.error().describe();
      EXPECT_EQ(*res, *c.value);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().key, c.error_key);
      EXPECT_EQ(res.error().detail, c.detail);
      EXPECT_EQ(res.error().param("task"), c.name);
    }
    // The result is handed out once.
    auto again = h.wait();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().key, rt::kTaskJoined);
  }
  // The pool survived the failures.
  auto after = run(r, returns_value(5));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 5);
}

// Aborts only after the start signal, so the target is inside its body with its Cleanup alive. The
// target's own outcome is returned as a value, which gives the caller a Result inside a Result:
// the outer for this task, the inner for the aborted one.
Task<rt::Result<int>> abort_and_join(rt::JoinHandle<int>* h, rt::oneshot::Receiver<bool>* started) {
  auto s = co_await bounded(started->receive());
  if (!s) throw std::runtime_error("task never started");
  h->abort();
  co_return co_await bounded(h->join());
}

TEST(runtime_task, AbortOfSleepingTaskEndsItPromptlyAsAbortedAfterCleanup) {
  rt::Runtime r(4);
  std::atomic<bool> cleaned{false};
  auto [tx, rx] = rt::oneshot::channel<bool>();
  auto h = rt::spawn(r.executor(), sleeps_forever(&cleaned, std::move(tx)), "sleeper");
  const auto t0 = rt::Clock::now();
  auto res = run(r, abort_and_join(&h, &rx));
  ASSERT_TRUE(res.has_value()) << res.error().describe();  // the joining task itself
  ASSERT_FALSE(res->has_value());
  EXPECT_EQ(res->error().key, rt::kTaskAborted);
  EXPECT_EQ(res->error().param("task"), "sleeper");
  // Readable right after the join, so a join must not report the abort before the task's locals
  // are destroyed.
  EXPECT_TRUE(cleaned.load());
  EXPECT_TRUE(h.is_finished());
  // The task would sleep for an hour, so ending within kBound means that the abort cut the sleep
  // short.
  EXPECT_LT(rt::Clock::now() - t0, kBound);
}

Task<int> counts_steps(std::atomic<int>* steps) {
  // Has no exit of its own. Each zero-length sleep is a suspension at which an abort can take
  // effect, and since no value is ever returned, wait() can only give an error.
  for (;;) {
    steps->fetch_add(1);
    co_await rt::sleep(0ms);
  }
}

TEST(runtime_task, AbortRightAfterSpawnAndAbortHandleFromAnotherThread) {
  rt::Runtime r(4);
  // Repeated because the abort may land before the first step, during one or between two, and each
  // case has to end as aborted. steps belongs to one round, so the task must be over before the
  // round ends.
  for (int i = 0; i < 50; ++i) {
    std::atomic<int> steps{0};
    auto h = rt::spawn(r.executor(), counts_steps(&steps));
    // The handle is copied into the other thread and aborts from there, while the JoinHandle stays
    // here to collect the outcome.
    auto ah = h.abort_handle();
    std::thread t([ah] { ah.abort(); });
    t.join();
    auto res = h.wait();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().key, rt::kTaskAborted);
  }
}

TEST(runtime_task, AbortAfterFinishKeepsTheValue) {
  rt::Runtime r(2);
  auto h = rt::spawn(r.executor(), returns_value(3));
  while (!h.is_finished()) std::this_thread::yield();
  // The value 3 is already stored; a late abort must not replace it with kTaskAborted.
  h.abort();
  auto res = h.wait();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, 3);
}

TEST(runtime_task, ShutdownAbortsRunningTasksAndRunsTheirCleanup) {
  std::atomic<bool> cleaned{false};
  // Declared outside the runtime's scope, like the flag above: the handle has to deliver its
  // outcome after the pool is gone, and the shutdown still writes to the flag.
  rt::JoinHandle<int> h;
  {
    rt::Runtime r(2);
    auto [tx, rx] = rt::oneshot::channel<bool>();
    h = rt::spawn(r.executor(), sleeps_forever(&cleaned, std::move(tx)));
    // Without this wait the runtime could shut down before the task's body had begun. No Cleanup
    // would exist then, and the flag would stay false.
    auto started = run(r, bounded(rx.receive()));
    ASSERT_TRUE(started.has_value());
  }  // ~Runtime: shutdown
  EXPECT_TRUE(cleaned.load());
  auto res = h.wait();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().key, rt::kTaskAborted);
}

// ---------------------------------------------------------------------------
// Timers

Task<int> sleep_then(rt::Duration d, int v, std::atomic<bool>* cleaned) {
  // Covers both ways out: the normal return after the sleep and the unwinding when the deadline
  // cancels it.
  Cleanup c{cleaned};
  co_await rt::sleep(d);
  co_return v;
}

TEST(runtime_timer, TimeoutTable) {
  struct Case {
    const char* name;
    rt::Duration work;
    rt::Duration deadline;
    bool timed_out;
  };
  // The two times in each row lie far apart, 1 ms against 30 s and 1 h against 20 ms, so that
  // scheduling delays do not change the winner.
  const Case cases[] = {
      {"work first", 1ms, kBound, false},
      {"deadline first", kForever, 20ms, true},
  };
  rt::Runtime r(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cleaned{false};
    auto res = run(r, rt::timeout(c.deadline, sleep_then(c.work, 9, &cleaned)));
    ASSERT_TRUE(res.has_value()) << res.error().describe();
    // Two layers again: res tells whether the task ran without an exception, *res whether the work
    // beat the deadline. The number itself is therefore **res.
    EXPECT_EQ(!res->has_value(), c.timed_out);
    if (res->has_value()) {
      EXPECT_EQ(**res, 9);
    }
    // Read as soon as the timeout has returned, so timeout() has to finish unwinding the cancelled
    // work first. A later write would also hit a flag that no longer exists, since it is local to
    // this iteration.
    EXPECT_TRUE(cleaned.load());  // either finished or cancelled and unwound
  }
}

Task<rt::Duration> measure_sleep(rt::Duration d) {
  // Both clock readings are taken inside the task, so the time spent on scheduling its start is
  // left out.
  const auto t0 = rt::Clock::now();
  co_await rt::sleep(d);
  co_return rt::Clock::now() - t0;
}

TEST(runtime_timer, SleepLastsAtLeastItsDuration) {
  rt::Runtime r(2);
  auto res = run(r, measure_sleep(30ms));
  ASSERT_TRUE(res.has_value());
  // Only the lower bound is checked, as a busy machine may stretch a sleep.
  EXPECT_GE(*res, 30ms);
}

Task<void> wait_token(rt::CancellationToken tok, std::atomic<int>* woke) {
  // The token was passed by value, yet its copies share one state: cancel() on the test's copy
  // ends this wait.
  co_await tok.cancelled();
  woke->fetch_add(1);
}

TEST(runtime_timer, CancellationTokenWakesEveryWaiterAndLaterOnesAtOnce) {
  rt::Runtime r(4);
  rt::CancellationToken tok;
  std::atomic<int> woke{0};
  std::vector<rt::JoinHandle<void>> hs;
  // Some of the eight may not have reached their wait when cancel() is called. Parked or late,
  // each has to finish, so the count is 8 either way.
  for (int i = 0; i < 8; ++i) hs.push_back(rt::spawn(r.executor(), wait_token(tok, &woke)));
  EXPECT_FALSE(tok.is_cancelled());
  tok.cancel();
  for (auto& h : hs) ASSERT_TRUE(h.wait().has_value());
  EXPECT_EQ(woke.load(), 8);
  // This waiter certainly comes after the cancellation and must not park.
  ASSERT_TRUE(run(r, wait_token(tok, &woke)).has_value());
  EXPECT_EQ(woke.load(), 9);
}

// ---------------------------------------------------------------------------
// Awaitable mutex

struct Shared {
  rt::AwaitableMutex mutex;
  long counter = 0;       // guarded by mutex, changed across a suspension
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
};

Task<void> contend(Shared* s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The guard ends with the loop body, so each round releases the mutex and competes for it
    // again.
    auto g = co_await s->mutex.lock();
    const int now = s->inside.fetch_add(1) + 1;
    int seen = s->max_inside.load();
    // Raises max_inside to now. A failed exchange reloads seen, so the loop stops as soon as the
    // stored value is at least now; a spurious failure only repeats the attempt.
    while (now > seen && !s->max_inside.compare_exchange_weak(seen, now)) {
    }
    // The read and the write lie on either side of the suspension. If two tasks held the mutex
    // together, both could read 5 and both write 6, and one increment would be lost.
    const long before = s->counter;
    co_await rt::sleep(0ms);  // hold it across a suspension: another thread may run meanwhile
    s->counter = before + 1;
    s->inside.fetch_sub(1);
  }
}

TEST(runtime_mutex, MutualExclusionUnderContentionFromManyTasksOnThePool) {
  rt::Runtime r(8);
  Shared s;
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < kTasks; ++i) hs.push_back(rt::spawn(r.executor(), contend(&s, kRounds)));
  for (auto& h : hs) {
    auto res = h.wait();
    EXPECT_TRUE(res.has_value()) << res.error().describe();
  }
  // 64 tasks of 50 rounds make 3200; a lost update would leave less.
  EXPECT_EQ(s.counter, long{kTasks} * kRounds);
  EXPECT_EQ(s.max_inside.load(), 1);
  EXPECT_FALSE(s.mutex.is_locked());
}

Task<void> lock_and_record(rt::AwaitableMutex* m, std::vector<int>* order, int id) {
  auto g = co_await m->lock();
  // The vector has no lock of its own: the push is covered by the mutex. Returning drops the
  // guard, which lets the next waiter in.
  order->push_back(id);
}

TEST(runtime_mutex, WaitersGetItInArrivalOrder) {
  // One thread: the tasks start, and queue on the mutex, in spawn order.
  rt::IoContextMainThread loop;
  std::thread t([&] { loop.run(); });
  rt::AwaitableMutex m;
  std::vector<int> order;
  // Taken before any task is spawned, so all ten have to queue. Holding it also makes it possible
  // to look at order from this thread.
  auto g = m.try_lock();
  ASSERT_TRUE(g.owns_lock());
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 10; ++i) hs.push_back(rt::spawn(loop.executor(), lock_and_record(&m, &order, i)));
  // Wait until all ten are queued: a marker posted after them has run.
  auto [tx, rx] = rt::oneshot::channel<bool>();
  loop.post([tx = std::move(tx)]() mutable { tx.send(true); });
  // A separate pool waits for the marker, so the waiting adds nothing to the loop under
  // observation.
  rt::Runtime r(2);
  ASSERT_TRUE(run(r, bounded(rx.receive())).has_value());
  EXPECT_TRUE(order.empty());
  g.unlock();
  for (auto& h : hs) ASSERT_TRUE(h.wait().has_value());
  // Stopping comes after the joins, because each waiter needs the running loop to resume once it
  // is given the mutex. The vector is then read with the loop's thread gone.
  loop.stop();
  t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

Task<bool> lock_with_deadline(rt::AwaitableMutex* m, rt::Duration d) {
  // On success r holds the guard itself, and it is released when this coroutine ends. True
  // therefore means that the lock was obtained in time, not that it is still held.
  auto r = co_await rt::timeout(d, m->lock());
  co_return r.has_value();
}
Task<void> lock_forever(rt::AwaitableMutex* m, std::atomic<bool>* got) {
  auto g = co_await m->lock();
  // Stays false unless the lock was obtained, so it shows whether an aborted waiter ever got in.
  got->store(true);
  co_await rt::sleep(kForever);
}

TEST(runtime_mutex, CancelledWaiterNeverKeepsTheMutex) {
  rt::Runtime r(4);
  rt::AwaitableMutex m;
  {
    // A waiter that times out while the holder keeps it.
    auto g = m.try_lock();
    // The test thread keeps its guard through both the timeout and the abort, so neither waiter
    // can get the mutex legitimately.
    auto got = run(r, lock_with_deadline(&m, 20ms));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
    // An aborted waiter.
    std::atomic<bool> took{false};
    auto h = rt::spawn(r.executor(), lock_forever(&m, &took));
    h.abort();
    EXPECT_FALSE(h.wait().has_value());
    EXPECT_FALSE(took.load());
  }
  // Leaving the scope released the guard. If a cancelled waiter were still queued, the mutex would
  // pass to it and stay locked for good.
  EXPECT_FALSE(m.is_locked());
  auto g2 = m.try_lock();
  EXPECT_TRUE(g2.owns_lock());
}

Task<void> hold_briefly(rt::AwaitableMutex* m, rt::Duration d) {
  auto g = co_await m->lock();
  co_await rt::sleep(d);
}

TEST(runtime_mutex, RacingTimeoutsAndReleasesLeaveItFree) {
  // Release and cancellation land at nearly the same moment, many times:
  // whichever wins, the mutex must end up free and usable.
  rt::Runtime r(8);
  rt::AwaitableMutex m;
  std::vector<rt::JoinHandle<bool>> waiters;
  std::vector<rt::JoinHandle<void>> holders;
  for (int i = 0; i < 200; ++i) {
    // Hold times cycle through 0 to 600 microseconds and deadlines through 0 to 400. The cycles of
    // 7 and 5 meet again only after 35 rounds, so 200 rounds run through all the pairs.
    holders.push_back(rt::spawn(r.executor(), hold_briefly(&m, std::chrono::microseconds(100 * (i % 7)))));
    waiters.push_back(rt::spawn(r.executor(), lock_with_deadline(&m, std::chrono::microseconds(100 * (i % 5)))));
  }
  for (auto& h : holders) ASSERT_TRUE(h.wait().has_value());
  // Either answer is fine for a waiter; what matters is that it ended without an error.
  for (auto& h : waiters) ASSERT_TRUE(h.wait().has_value());
  // No task is left to hold a guard, so a locked mutex here would mean that it was handed to a
  // waiter that had already given up.
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  EXPECT_TRUE(g.owns_lock());
}

// ---------------------------------------------------------------------------
// One-shot

Task<rt::RecvResult<std::string>> receive_one(rt::oneshot::Receiver<std::string> rx) {
  // The receiver was moved into the coroutine and lives as long as it does. A closed channel comes
  // back as an ordinary value, so it does not fail the task.
  co_return co_await bounded(rx.receive());
}

TEST(runtime_oneshot, Table) {
  enum class Do { Send, DropSender };
  struct Case {
    const char* name;
    Do action;
    rt::RecvResult<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"sent", Do::Send, std::string("v")},
      {"sender dropped without sending", Do::DropSender, std::unexpected(RecvError::closed())},
  };
  rt::Runtime r(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    // The receiver waits on the pool while this thread acts.
    auto h = rt::spawn(r.executor(), receive_one(std::move(rx)));
    // The task may or may not be waiting yet, and the result must be the same in both orders.
    // Assigning an empty sender destroys the real one, which the receiver learns of as closed.
    if (c.action == Do::Send)
      EXPECT_TRUE(tx.send("v"));
    else
      tx = {};
    auto res = h.wait();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(*res, c.expect);
  }
}

TEST(runtime_oneshot, SendToDroppedReceiverFailsAndValueIsTakenOnce) {
  {
    // Below, rx is moved into a local of an inner block, so the receiving end is destroyed at the
    // closing brace. Other tests drop a receiver the same way.
    auto [tx, rx] = rt::oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  auto [tx, rx] = rt::oneshot::channel<int>();
  // Empty means that a value may still come. Once the single value has been taken, the same call
  // answers closed, as nothing more can follow.
  EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::empty()));
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));  // once
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::closed()));
}

// ---------------------------------------------------------------------------
// Queue

Task<bool> send_one(rt::queue::Sender<int> tx, int v) { co_return co_await tx.send(v); }

// Returns only when the channel reports closed, so all senders must be gone by then; one kept
// alive by mistake would make recv() run into the bound. The bound applies to each receive, not to
// the whole drain.
Task<std::vector<int>> drain(rt::queue::Receiver<int>* rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await bounded(rx->recv());
    if (!v) {
      if (!v.error().is_closed()) throw std::runtime_error("unexpected receive error");
      co_return got;
    }
    got.push_back(*v);
  }
}

Task<bool> send_with_deadline(rt::queue::Sender<int>* tx, int v, rt::Duration d) {
  auto r = co_await rt::timeout(d, tx->send(v));
  // Tells only that the send finished before the deadline, not what the send itself answered.
  co_return r.has_value();
}

TEST(runtime_queue, SendWaitsWhileFullUntilTheReceiverTakesOne) {
  rt::Runtime r(4);
  auto [tx, rx] = rt::queue::channel<int>(2);
  // These two fill the capacity of 2.
  ASSERT_TRUE(run(r, send_one(tx, 0)).value());
  ASSERT_TRUE(run(r, send_one(tx, 1)).value());
  // Full: a send does not complete; cancelled by its deadline, its value is dropped.
  auto blocked = run(r, send_with_deadline(&tx, 99, 50ms));
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(*blocked);
  // Neither 98 nor 99 may turn up later: the final drain expects exactly 1 and 2.
  int v = 98;
  EXPECT_EQ(tx.try_send(std::move(v)), rt::TrySend::Full);
  // A sender waits on the pool; taking one value lets it in.
  auto waiting = rt::spawn(r.executor(), send_one(tx, 2));
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0);
  auto sent = waiting.wait();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  // The copies given to send_one ended with their tasks, so this was the last sender and the drain
  // can reach the end.
  tx = {};
  auto rest = run(r, drain(&rx));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (std::vector<int>{1, 2}));
}

Task<void> produce(rt::queue::Sender<int> tx, int base, int n) {
  // The coroutine owns its copy of the sender, so the channel closes when the last producer
  // finishes. Sender s produces s * kEach up to s * kEach + kEach - 1.
  for (int i = 0; i < n; ++i)
    if (!co_await tx.send(base + i)) throw std::runtime_error("receiver gone");
}

TEST(runtime_queue, ClosedWhenTheLastSenderGoesAfterTheReceiverDrainedEverything) {
  rt::Runtime r(8);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = rt::queue::channel<int>(8);  // small: senders keep hitting the limit
  std::vector<rt::JoinHandle<void>> hs;
  for (int s = 0; s < kSenders; ++s) hs.push_back(rt::spawn(r.executor(), produce(tx, s * kEach, kEach)));
  tx = {};  // only the producers' copies are left
  // Has to come before the joins: 2000 values pass through 8 slots, so the producers cannot finish
  // until someone receives.
  auto got = run(r, drain(&rx));
  for (auto& h : hs) ASSERT_TRUE(h.wait().has_value());
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  ASSERT_EQ(got->size(), std::size_t{kSenders} * kEach);
  // Each sender's values arrive in its order; none lost or doubled.
  std::vector<int> last(kSenders, -1);
  for (int v : *got) {
    // Dividing by kEach gives the sender: 1203 / 500 is 2. A strict increase rules out repeats and
    // reordering, and together with the total of 2000 it leaves no room for a missing value.
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], s * kEach + kEach - 1);
}

TEST(runtime_queue, WaitingSenderLearnsThatTheReceiverWentAway) {
  rt::Runtime r(4);
  auto [tx, rx] = rt::queue::channel<int>(1);
  ASSERT_TRUE(run(r, send_one(tx, 0)).value());
  // The only slot is taken, so this send cannot complete. Whether it is parked or has yet to start
  // when the receiver goes, it must answer false instead of waiting on.
  auto waiting = rt::spawn(r.executor(), send_one(tx, 1));
  { auto gone = std::move(rx); }
  auto res = waiting.wait();
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(*res);
  EXPECT_TRUE(tx.is_closed());
}

// ---------------------------------------------------------------------------
// Watch

Task<rt::RecvResult<int>> next_change(rt::watch::Receiver<int>* rx) { co_return co_await bounded(rx->changed()); }

TEST(runtime_watch, NewReceiverCountsTheCurrentValueAsSeenAndWakesOnTheNextChange) {
  rt::Runtime r(4);
  auto [tx, first] = rt::watch::channel<int>(0);
  EXPECT_FALSE(first.has_changed());  // the initial value counts as seen
  // Sent before the second receiver subscribes: unseen for first, but already the current value
  // for rx.
  tx.send(1);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_TRUE(first.has_changed());
  // The new receiver waits on the pool; only the next send wakes it.
  auto h = rt::spawn(r.executor(), next_change(&rx));
  tx.send(2);
  auto res = h.wait();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, 2);
  // The older receiver skips the overwritten value and gets the newest.
  auto older = run(r, next_change(&first));
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(*older, 2);
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(runtime_watch, ClosedWhenTheSenderGoesAfterTheLastUnseenValue) {
  rt::Runtime r(4);
  auto [tx, rx] = rt::watch::channel<int>(0);
  // Both start with 0 marked as seen, and from here each keeps its own mark. That is why 5 is
  // still new to rx after waiting has taken it.
  auto waiting = rx;  // a copy shares what was seen
  auto h = rt::spawn(r.executor(), next_change(&waiting));
  tx.send(5);
  tx = {};
  ASSERT_EQ(h.wait().value(), rt::RecvResult<int>(5));
  EXPECT_EQ(run(r, next_change(&waiting)).value(), std::unexpected(RecvError::closed()));
  // The unseen value is still delivered before Closed.
  EXPECT_EQ(run(r, next_change(&rx)).value(), rt::RecvResult<int>(5));
  EXPECT_EQ(run(r, next_change(&rx)).value(), std::unexpected(RecvError::closed()));
}

// ---------------------------------------------------------------------------
// Broadcast

Task<std::vector<rt::RecvResult<int>>> receive_n(rt::broadcast::Receiver<int>* rx, int n) {
  // Errors are stored as entries and do not end the loop, so a lag notice and the final close can
  // be compared at their exact positions.
  std::vector<rt::RecvResult<int>> got;
  for (int i = 0; i < n; ++i) got.push_back(co_await bounded(rx->recv()));
  co_return got;
}

TEST(runtime_broadcast, LaggingReceiverIsToldHowManyItLostThenContinuesWithTheOldestHeld) {
  rt::Runtime r(4);
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<rt::RecvResult<int>> expect;  // then Closed
  };
  // Values count up from 0, so the number lost equals the first value still held. With capacity 4
  // and 10 sent, the ring keeps 6 to 9: the receiver is told 6 and goes on with 6. Sending exactly
  // the capacity loses nothing.
  const std::vector<Case> cases = {
      {4, 10, {std::unexpected(RecvError::lagged(6)), 6, 7, 8, 9}},
      {4, 5, {std::unexpected(RecvError::lagged(1)), 1, 2, 3, 4}},
      {4, 4, {0, 1, 2, 3}},
      {1, 3, {std::unexpected(RecvError::lagged(2)), 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, slow] = rt::broadcast::channel<int>(c.capacity);
    auto fast = tx.subscribe();
    std::vector<rt::RecvResult<int>> fast_got;
    for (int i = 0; i < c.sent; ++i) {
      // The answer is the number of receivers, here slow and fast.
      EXPECT_EQ(tx.send(i), 2u);
      fast_got.push_back(fast.try_recv());  // keeps up: loses nothing
    }
    // Closed before slow reads anything: held values must outlive the sender, and the close
    // follows after them.
    tx = {};
    std::vector<rt::RecvResult<int>> all_sent;
    for (int i = 0; i < c.sent; ++i) all_sent.push_back(i);
    EXPECT_EQ(fast_got, all_sent);
    // One more than the table lists, for the closing entry added below.
    auto got = run(r, receive_n(&slow, static_cast<int>(c.expect.size()) + 1));
    ASSERT_TRUE(got.has_value());
    auto expect = c.expect;
    expect.push_back(std::unexpected(RecvError::closed()));
    EXPECT_EQ(*got, expect);
  }
}

Task<void> broadcast_produce(rt::broadcast::Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) {
    // A send does not wait for room; it overwrites what a slow receiver has not read yet. The
    // pause after every sixteenth value gives the receivers a chance to run.
    tx.send(i);
    if (i % 16 == 0) co_await rt::sleep(0ms);
  }
}

// What one receiver saw. received plus lost has to equal the number sent, and increasing turns
// false when a value does not directly follow the previous one after reported losses are counted
// in.
struct Tally {
  long received = 0;
  long lost = 0;
  bool increasing = true;
};

Task<Tally> consume_all(rt::broadcast::Receiver<int> rx, bool slow) {
  Tally t;
  int last = -1;
  for (;;) {
    auto v = co_await bounded(rx.recv());
    if (!v) {
      if (v.error().is_closed()) co_return t;
      t.lost += static_cast<long>(v.error().missed);
      // Moves the expectation across the gap. After reading 9 and then losing 6, last becomes 15,
      // so the next value must be 16.
      last += static_cast<int>(v.error().missed);
      continue;
    }
    if (*v != last + 1) t.increasing = false;
    last = *v;
    ++t.received;
    // Holds this receiver back so that the producer can overtake it and cause lag.
    if (slow) co_await rt::sleep(50us);
  }
}

TEST(runtime_broadcast, ConcurrentReceiversAccountForEveryValue) {
  rt::Runtime r(8);
  constexpr int kN = 5000;
  auto [tx, rx] = rt::broadcast::channel<int>(16);
  // Both receivers exist before the producer starts. One that subscribed later would miss the
  // first values without being told, and its sum would fall short.
  auto slow = rt::spawn(r.executor(), consume_all(tx.subscribe(), true));
  auto fast = rt::spawn(r.executor(), consume_all(std::move(rx), false));
  // Moving the sender leaves the producer as its only owner, so the channel closes when it ends,
  // and that is what stops both consumers.
  auto prod = rt::spawn(r.executor(), broadcast_produce(std::move(tx), kN));
  ASSERT_TRUE(prod.wait().has_value());
  for (auto* h : {&slow, &fast}) {
    auto t = h->wait();
    ASSERT_TRUE(t.has_value()) << t.error().describe();
    EXPECT_EQ(t->received + t->lost, kN);  // every value received or reported lost, in order
    EXPECT_TRUE(t->increasing);
  }
}

TEST(runtime_broadcast, SendWithoutReceiversDropsTheValue) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  // Starts after the value 1, so there is nothing for it to read and nothing to report as lost.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv(), std::unexpected(RecvError::empty()));
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(late.try_recv(), 2);
}

// ---------------------------------------------------------------------------
// Wakeup

Task<void> wait_for_wakeup(rt::Wakeup w, std::atomic<bool>* woke) {
  // The Wakeup was passed by value, but copies share the signal, so the test can end this wait
  // through its own copy.
  co_await w.wait();
  woke->store(true);
}

TEST(runtime_wakeup, ASignalIsKeptOnceAndAWaitWithoutOneParksUntilSignalled) {
  rt::Runtime r(4);
  rt::Wakeup w;
  // Signals while nobody waits collapse into one: the first wait ends at
  // once, the second parks.
  w.signal();
  w.signal();
  ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
  EXPECT_FALSE(w.pending());
  std::atomic<bool> woke{false};
  auto h = rt::spawn(r.executor(), wait_for_wakeup(w, &woke));
  // A second signal kept by mistake would end the wait within this time. A task that starts slowly
  // cannot make the check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  w.signal();
  ASSERT_TRUE(h.wait().has_value());
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(w.pending());  // the wait took the signal
}

TEST(runtime_wakeup, AbortingAParkedWaitEndsTheTask) {
  rt::Runtime r(4);
  rt::Wakeup w;
  std::atomic<bool> woke{false};
  auto h = rt::spawn(r.executor(), wait_for_wakeup(w, &woke));
  // Gives the task time to park, though an abort before that has to end the same way.
  std::this_thread::sleep_for(20ms);
  h.abort();
  auto res = h.wait();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().key, rt::kTaskAborted);
  EXPECT_FALSE(woke.load());
  w.signal();  // nobody parked any more: the signal is only kept
  // Had the aborted wait stayed registered, it could have taken this signal.
  EXPECT_TRUE(w.pending());
}

// What signals a Wakeup registered with a receiver: each value, the end of
// the channel, the registration itself; and what no longer does once the
// receiver is gone.
TEST(runtime_wakeup, ReceiversSignalOnEveryValueAndOnCloseUntilTheyAreDropped) {
  struct Case {
    const char* what;
    std::function<void(rt::Runtime&, rt::Wakeup&)> act;  // registers, drains the first signal, then acts
    bool signalled;
  };
  const std::vector<Case> cases = {
      {"broadcast value",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::broadcast::channel<int>(4);
         rx.wake(w);
         EXPECT_TRUE(w.pending()) << "registering signals once";
         // Consumes the signal left by the registration, so a later one can only come from the
         // step that follows. The other cases do the same.
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         tx.send(1);
       },
       true},
      {"broadcast closed",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::broadcast::channel<int>(4);
         auto second = tx;  // only the last sender closes
         rx.wake(w);
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         tx = {};
         EXPECT_FALSE(w.pending());
         second = {};
         // The signal does not say why it was raised; the receiver has to be asked whether there
         // is a value or an end.
         EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed()));
       },
       true},
      {"broadcast receiver dropped",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::broadcast::channel<int>(4);
         auto other = tx.subscribe();  // keeps sends going somewhere
         rx.wake(w);
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         { auto gone = std::move(rx); }
         tx.send(1);
       },
       false},
      {"watch value",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::watch::channel<int>(0);
         rx.wake(w);
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         tx.send(1);
       },
       true},
      {"watch closed",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::watch::channel<int>(0);
         rx.wake(w);
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         tx = {};
         EXPECT_EQ(rx.try_changed(), std::unexpected(RecvError::closed()));
       },
       true},
      {"watch receiver replaced",
       [](rt::Runtime& r, rt::Wakeup& w) {
         auto [tx, rx] = rt::watch::channel<int>(0);
         rx.wake(w);
         ASSERT_TRUE(run(r, bounded(w.wait())).has_value());
         // The new receiver was not registered with w, and the old registration must go with the
         // receiver it replaced.
         rx = tx.subscribe();  // the registered receiver is gone
         tx.send(1);
       },
       false},
  };
  rt::Runtime r(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::Wakeup w;
    // The channels are locals of the case and are gone when it returns, so a signal has to be kept
    // in w itself.
    c.act(r, w);
    EXPECT_EQ(w.pending(), c.signalled);
  }
}

TEST(runtime_watch, TryChangedAnswersTheNewestUnseenValueThenEmptyThenClosed) {
  auto [tx, rx] = rt::watch::channel<int>(0);
  EXPECT_EQ(rx.try_changed(), std::unexpected(RecvError::empty()));  // the initial value counts as seen
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.try_changed(), 2);  // 1 was overwritten
  EXPECT_EQ(rx.try_changed(), std::unexpected(RecvError::empty()));
  tx.send(3);
  tx = {};
  EXPECT_EQ(rx.try_changed(), 3);  // the last value still comes before Closed
  EXPECT_EQ(rx.try_changed(), std::unexpected(RecvError::closed()));
}

// One task serves a broadcast and a watch through one Wakeup while two
// threads send: no wake-up is lost (every value arrives, or is reported
// lost by the ring), the last status is seen, and the task ends only when
// both channels have closed.
struct Served {
  long values = 0;
  long lost = 0;
  bool in_order = true;
  int last_status = -1;
  int wakeups = 0;
};

// Reads each open channel once per pass without waiting and parks only when neither had anything.
// A signal raised between the last read and the wait is kept by wake, so the wait ends at once and
// the channels are read again.
Task<Served> serve_both(rt::broadcast::Receiver<int> values, rt::watch::Receiver<int> status,
                        std::atomic<bool>* waiting) {
  rt::Wakeup wake;
  // Registering signals too, so the first wait ends immediately and costs one extra pass.
  values.wake(wake);
  status.wake(wake);
  Served s;
  int last = -1;
  bool values_open = true, status_open = true;
  while (values_open || status_open) {
    bool any = false;
    if (values_open) {
      auto v = values.try_recv();
      if (v) {
        any = true;
        if (*v != last + 1) s.in_order = false;
        last = *v;
        ++s.values;
      } else if (v.error().is_lagged()) {
        any = true;
        s.lost += static_cast<long>(v.error().missed);
        // Keeps the order check valid across lost values, as in consume_all.
        last += static_cast<int>(v.error().missed);
      } else if (v.error().is_closed()) {
        values_open = false;
        // A close counts as progress, so the loop condition is tested before parking. After the
        // second close nothing would signal again, and a wait would run into the bound.
        any = true;
      }
    }
    if (status_open) {
      auto st = status.try_changed();
      if (st) {
        any = true;
        s.last_status = *st;
      } else if (st.error().is_closed()) {
        status_open = false;
        any = true;
      }
    }
    if (!any) {
      // Set only after both channels were found empty; the test holds its senders back until it
      // sees this.
      waiting->store(true);
      co_await bounded(wake.wait());
      ++s.wakeups;
    }
  }
  co_return s;
}

TEST(runtime_wakeup, OneWaitServesTwoChannelsWithoutLosingAWakeup) {
  rt::Runtime r(8);
  constexpr int kValues = 20000;
  constexpr int kStatuses = 5000;
  auto [vtx, vrx] = rt::broadcast::channel<int>(64);
  auto [stx, srx] = rt::watch::channel<int>(-1);
  // The senders start once the task waits: a task scheduled only after both
  // had finished would read everything without ever waiting.
  std::atomic<bool> waiting{false};
  auto served = rt::spawn(r.executor(), serve_both(std::move(vrx), std::move(srx), &waiting));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(waiting.load()) << "the serving task did not reach its first wait within 30 s";
  // The sender moves into the thread's function and is destroyed with it. That closes the channel,
  // without which the serving task would not end.
  std::thread values([tx = std::move(vtx)]() mutable {
    for (int i = 0; i < kValues; ++i) {
      tx.send(i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread statuses([tx = std::move(stx)]() mutable {
    for (int i = 0; i < kStatuses; ++i) tx.send(i);
  });
  values.join();
  statuses.join();
  auto s = served.wait();
  ASSERT_TRUE(s.has_value()) << s.error().describe();
  EXPECT_EQ(s->values + s->lost, kValues);
  EXPECT_TRUE(s->in_order);
  // Statuses overwrite each other, so how many were seen is left open; only the last one, 4999,
  // has to arrive.
  EXPECT_EQ(s->last_status, kStatuses - 1);
  EXPECT_GT(s->wakeups, 0);
}

// ---------------------------------------------------------------------------
// Main thread

Task<std::thread::id> on_main_via_call(rt::MainThread* main) {
  // The lambda runs on the main thread while this task is suspended, so the id it returns is that
  // of the loop's thread.
  co_return co_await main->call([] { return std::this_thread::get_id(); });
}
Task<std::string> call_with_owning_capture(rt::MainThread* main, std::string name) {
  // The closure owns its copy of the name. It has to reach the main thread intact, although it is
  // moved into call() from a local variable.
  auto fn = [name, main] { return name + (main->is_main_thread() ? " on main" : " elsewhere"); };
  std::string r = co_await main->call(std::move(fn));
  co_return r;
}
Task<int> call_that_throws(rt::MainThread* main) {
  // Thrown on the main thread, the exception must come back through co_await into this task, whose
  // outcome then carries the text.
  co_return co_await main->call([]() -> int { throw std::runtime_error("main boom"); });
}
Task<std::thread::id> where_am_i(rt::queue::Receiver<int>* rx) {
  // Waits for a value from the pool, then reports the thread it resumed on.
  auto v = co_await bounded(rx->recv());
  if (!v) throw std::runtime_error("no value");
  co_return std::this_thread::get_id();
}

Task<std::thread::id> sleep_and_tell(rt::Duration d) {
  co_await rt::sleep(d);
  co_return std::this_thread::get_id();
}

// Runs the same checks against a backend whose loop runs on `main_id`.
void check_main_thread(rt::MainThread& main, std::thread::id main_id) {
  rt::Runtime r(4);
  EXPECT_FALSE(main.is_main_thread());
  // post(): in order, on the main thread, and a throwing item does not stop the loop.
  std::vector<int> order;
  std::atomic<bool> wrong_thread{false};
  // Queued first, so the hundred items behind it show that the loop went on.
  main.post([] { throw std::runtime_error("posted failure"); });
  for (int i = 0; i < 100; ++i)
    main.post([&order, &wrong_thread, &main, i, main_id] {
      if (std::this_thread::get_id() != main_id || !main.is_main_thread()) wrong_thread = true;
      order.push_back(i);
    });
  // call() from a task on the pool.
  auto id = run(r, on_main_via_call(&main));
  ASSERT_TRUE(id.has_value()) << id.error().describe();
  EXPECT_EQ(*id, main_id);
  EXPECT_EQ(order.size(), 100u);  // posted before the call, so run before it
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(wrong_thread.load());
  auto greeting = run(r, call_with_owning_capture(&main, std::string(40, 'x')));
  ASSERT_TRUE(greeting.has_value()) << greeting.error().describe();
  EXPECT_EQ(*greeting, std::string(40, 'x') + " on main");
  auto thrown = run(r, call_that_throws(&main));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().detail, "main boom");
  // A task spawned onto the main thread resumes there after a wake from the pool.
  auto [tx, rx] = rt::queue::channel<int>(1);
  // The value is sent from the pool, but the task has to resume on the executor it was spawned on
  // and not on the sender's thread.
  auto h = rt::spawn(main.executor(), where_am_i(&rx));
  ASSERT_TRUE(run(r, send_one(tx, 1)).value());
  auto where = h.wait();
  ASSERT_TRUE(where.has_value()) << where.error().describe();
  EXPECT_EQ(*where, main_id);
  // Timers work for tasks on the main thread, which resume there.
  auto slept = rt::spawn(main.executor(), sleep_and_tell(1ms)).wait();
  ASSERT_TRUE(slept.has_value()) << slept.error().describe();
  EXPECT_EQ(*slept, main_id);
}

TEST(runtime_main_thread, IoContextBackendRunsPostedWorkOnTheThreadThatRunsIt) {
  rt::IoContextMainThread main;
  // Passes the thread's id out before run() occupies that thread. Items posted before the loop has
  // started are expected to be kept until it runs.
  std::promise<std::thread::id> id;
  std::thread t([&] {
    id.set_value(std::this_thread::get_id());
    main.run();
  });
  check_main_thread(main, id.get_future().get());
  // Makes run() return; without it the join would block.
  main.stop();
  t.join();
}

TEST(runtime_main_thread, IoContextStopBeforeRunReturnsAtOnce) {
  rt::IoContextMainThread main;
  main.stop();
  // Runs on the test's own thread, so the earlier stop must be remembered or this call would not
  // come back.
  main.run();
  SUCCEED();
}

#if defined(ORVU_HAVE_GTK)
TEST(runtime_main_thread, GlibBackendRunsPostedWorkInTheMainContextsThread) {
  // A context of its own keeps the test independent of the default one.
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  {
    // Lives in an inner scope so that it is destroyed before the context is released below.
    rt::GlibMainThread main(ctx);
    std::promise<std::thread::id> id;
    std::thread t([&] {
      id.set_value(std::this_thread::get_id());
      g_main_loop_run(loop);
    });
    check_main_thread(main, id.get_future().get());
    // Posted, so the quit runs inside the loop and after the work queued before it.
    main.post([loop] { g_main_loop_quit(loop); });
    t.join();
    // Work posted after the loop ended is dropped with the backend, unrun.
    std::atomic<bool> ran{false};
    main.post([&ran] { ran = true; });
    EXPECT_FALSE(ran.load());
  }
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
}
#endif

}  // namespace
