#include "testserver/ReplyQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace testserver {
namespace {

constexpr auto kLongEnough = std::chrono::seconds(10);
// How long a push that must wait is given to show it does not return.
constexpr auto kStillWaiting = std::chrono::milliseconds(100);

TEST(ReplyQueueTest, PiecesComeOutInOrderThenTheEnd) {
  ReplyQueue queue(1 << 20);
  for (const char* text : {"a|1\n", "3\n", "abc", "DONE\n"}) ASSERT_TRUE(queue.Push(text));
  queue.Finish();
  std::string all, piece;
  while (queue.Pop(piece)) all += piece;
  EXPECT_EQ(all, "a|1\n3\nabcDONE\n");
  EXPECT_FALSE(queue.Pop(piece));
}

// The maker is held back at the bound until the writer takes a piece, and
// a writer that gives up frees a maker that waits.
TEST(ReplyQueueTest, BoundHoldsTheMakerUntilATakeOrAnAbandon) {
  struct Case {
    const char* name;
    bool abandon;  // else the writer takes a piece
    bool pushed;   // what the waiting push returns
  };
  const Case cases[] = {{"take", false, true}, {"abandon", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyQueue queue(8);
    ASSERT_TRUE(queue.Push(std::string(8, 'x')));  // full
    std::future<bool> waiting = std::async(std::launch::async, [&] { return queue.Push(std::string(4, 'y')); });
    EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    std::string piece;
    if (c.abandon) {
      queue.Abandon();
    } else {
      ASSERT_TRUE(queue.Pop(piece));
    }
    ASSERT_EQ(waiting.wait_for(kLongEnough), std::future_status::ready);
    EXPECT_EQ(waiting.get(), c.pushed);
    if (c.abandon) {
      EXPECT_FALSE(queue.Pop(piece));
    }
  }
}

// A piece larger than the bound still goes, alone, so that no piece size
// can stop a reply.
TEST(ReplyQueueTest, OversizedPieceGoesIntoAnEmptyQueue) {
  ReplyQueue queue(4);
  std::future<bool> pushed = std::async(std::launch::async, [&] { return queue.Push(std::string(100, 'z')); });
  ASSERT_EQ(pushed.wait_for(kLongEnough), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  std::string piece;
  ASSERT_TRUE(queue.Pop(piece));
  EXPECT_EQ(piece.size(), 100u);
}

}  // namespace
}  // namespace testserver
