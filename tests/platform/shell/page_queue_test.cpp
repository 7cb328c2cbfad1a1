#include "platform/shell/page_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace platform::shell {
namespace {

namespace asio = boost::asio;

struct PushProbe {
  std::optional<bool> result;
};

void push_waiting(asio::io_context& io, PageQueue& q, std::string frame, PushProbe& probe) {
  q.async_push(std::move(frame), asio::bind_executor(io, [&probe](bool ok) { probe.result = ok; }));
}

TEST(PageQueue, ProducersWaitForRoomAndKeepTheirOrder) {
  asio::io_context io;
  PageQueue q(100);
  PushProbe a, b, c;
  push_waiting(io, q, std::string(60, 'a'), a);
  push_waiting(io, q, std::string(60, 'b'), b);  // 120 > 100: waits
  push_waiting(io, q, std::string(10, 'c'), c);  // fits by size, but must not overtake b
  io.poll();
  EXPECT_EQ(a.result, true);
  EXPECT_FALSE(b.result.has_value());
  EXPECT_FALSE(c.result.has_value());
  EXPECT_EQ(q.waiting(), 2u);

  EXPECT_EQ(q.try_pop()->front(), 'a');  // room again: b and c are admitted, in order
  io.restart();
  io.poll();
  EXPECT_EQ(b.result, true);
  EXPECT_EQ(c.result, true);
  EXPECT_EQ(q.try_pop()->front(), 'b');
  EXPECT_EQ(q.try_pop()->front(), 'c');
  EXPECT_FALSE(q.try_pop().has_value());
}

TEST(PageQueue, AnswersAndOversizedFramesAreNeverHeldBack) {
  asio::io_context io;
  PageQueue q(10);
  EXPECT_TRUE(q.push(std::string(1000, 'x')));  // an answer: bounded only by memory
  EXPECT_EQ(q.queued_bytes(), 1000u);
  q.try_pop();
  PushProbe big;
  push_waiting(io, q, std::string(50, 'y'), big);  // larger than the bound, queue empty: goes
  io.poll();
  EXPECT_EQ(big.result, true);
}

TEST(PageQueue, ClosingReleasesWaitersAndDiscardsLaterFrames) {
  asio::io_context io;
  PageQueue q(10);
  PushProbe first, waiting;
  push_waiting(io, q, std::string(10, 'a'), first);
  push_waiting(io, q, std::string(10, 'b'), waiting);
  std::optional<std::optional<std::string>> popped;
  q.close();
  q.async_pop(asio::bind_executor(io, [&](std::optional<Frame> f) { popped = f ? std::optional<std::string>(std::move(*f).text()) : std::nullopt; }));
  io.poll();
  EXPECT_EQ(first.result, true);
  EXPECT_EQ(waiting.result, false);
  ASSERT_TRUE(popped.has_value());
  EXPECT_FALSE(popped->has_value());
  EXPECT_FALSE(q.push("late"));
  EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(PageQueue, WaitingWriterWakesOnTheNextFrame) {
  asio::io_context io;
  PageQueue q(100);
  std::vector<std::string> got;
  std::function<void()> pop = [&] {
    q.async_pop(asio::bind_executor(io, [&](std::optional<Frame> f) {
      if (!f) return;
      got.push_back(std::move(*f).text());
      pop();
    }));
  };
  pop();
  io.poll();
  EXPECT_TRUE(got.empty());
  q.push("one");
  q.push("two");
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  q.close();
  io.restart();
  io.poll();
}

// A push that must not wait is taken only when async_push would not have
// waited: the frame fits (or the queue is empty) and no earlier producer is
// waiting, so it never overtakes one.
TEST(PageQueue, TryPushTakesAFrameOnlyWhenAWaitingPushWouldNotWait) {
  using R = PageQueue::TryPush;
  asio::io_context io;
  PageQueue q(100);
  EXPECT_EQ(q.try_push(std::string(150, 'a')), R::Queued);  // empty queue: even an oversized frame goes
  EXPECT_EQ(q.try_push(std::string(10, 'x')), R::Full);     // over the bound
  q.try_pop();
  EXPECT_EQ(q.try_push(std::string(60, 'b')), R::Queued);
  PushProbe waiting;
  push_waiting(io, q, std::string(60, 'c'), waiting);
  io.poll();
  EXPECT_FALSE(waiting.result.has_value());
  EXPECT_EQ(q.try_push(std::string(10, 'd')), R::Full);  // fits, but c waits before it
  EXPECT_EQ(q.try_pop()->front(), 'b');
  io.restart();
  io.poll();
  EXPECT_EQ(waiting.result, true);
  EXPECT_EQ(q.try_push(std::string(10, 'e')), R::Queued);
  EXPECT_EQ(q.try_pop()->front(), 'c');
  EXPECT_EQ(q.try_pop()->front(), 'e');
  q.close();
  EXPECT_EQ(q.try_push("late"), R::Closed);
}

}  // namespace
}  // namespace platform::shell
