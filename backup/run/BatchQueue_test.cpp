#include "backup/run/BatchQueue.h"

#include "common/streams/wxMemoryStream.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

namespace {

using testing_support::LambdaWorker;
using testing_support::WaitFor;

// An encoded file without fragments: the queue only moves pointers.
std::unique_ptr<EncodedFile> FileNamed(const wxString& path) {
  const unsigned char crc[4] = {0, 0, 0, 0};
  return std::make_unique<EncodedFile>(path, EncodedFile::FragmentReaders(), wxString(), wxArrayString(), PatchInfo(),
                                       0, crc, nullptr, nullptr, wxString());
}

void AppendAndPush(BatchQueue& queue, const wxString& path) {
  queue.Append(FileNamed(path));
  queue.Push();
}

TEST(BatchQueueTest, PushWaitsWhileThreeBatchesWait) {
  BatchQueue queue;
  std::atomic<int> pushed{0};
  LambdaWorker producer([&] {
    for (int i = 0; i < 4; ++i) {
      AppendAndPush(queue, wxString::Format("f%d", i));
      ++pushed;
    }
  });
  ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
  ASSERT_TRUE(WaitFor([&] { return pushed == 3; }));
  // The fourth batch can't be handed over until one is taken.
  EXPECT_EQ(queue.WaitingCount(), 3u);
  EXPECT_EQ(pushed, 3);

  EncodedFileBatch first = queue.Pop();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->GetPath(), "f0");
  ASSERT_EQ(producer.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(pushed, 4);
  EXPECT_EQ(queue.WaitingCount(), 3u);
}

TEST(BatchQueueTest, AStopRequestEndsEitherWait) {
  BatchQueue queue;
  for (int i = 0; i < 3; ++i) AppendAndPush(queue, wxString::Format("f%d", i));
  std::atomic<bool> returned{false};
  LambdaWorker producer([&] {
    AppendAndPush(queue, "kept");
    returned = true;
  });
  ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
  ASSERT_TRUE(WaitFor([&] { return queue.Current().size() == 1; }));
  EXPECT_FALSE(returned);
  ASSERT_EQ(producer.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_TRUE(returned);
  // The producer keeps its batch; nothing more waits.
  EXPECT_EQ(queue.WaitingCount(), 3u);
  ASSERT_EQ(queue.Current().size(), 1u);
  EXPECT_EQ(queue.Current()[0]->GetPath(), "kept");

  BatchQueue empty;
  std::atomic<bool> popped{false};
  size_t got = 99;
  LambdaWorker consumer([&] {
    got = empty.Pop().size();
    popped = true;
  });
  ASSERT_EQ(consumer.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(consumer.Run(), wxTHREAD_NO_ERROR);
  EXPECT_FALSE(popped);
  ASSERT_EQ(consumer.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_TRUE(popped);
  EXPECT_EQ(got, 0u);
}

// A batch pushed while the consumer waits, or taken while the producer
// waits for room, ends the other side's wait then, not at its next poll
// step: twenty hand-overs each way, each made once the other side waits,
// take far less than a poll step each.
TEST(BatchQueueTest, EachSideIsWokenByTheOthersMove) {
  constexpr int kRounds = 20;
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  const auto start = std::chrono::steady_clock::now();
  {
    BatchQueue queue;
    std::atomic<int> popped{0};
    LambdaWorker consumer([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (queue.Pop().size() != 1) return;
        ++popped;
      }
    });
    ASSERT_EQ(consumer.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(consumer.Run(), wxTHREAD_NO_ERROR);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(WaitFor([&] { return popped == i; }));
      settle();  // the consumer is in its wait again
      AppendAndPush(queue, wxString::Format("f%d", i));
    }
    ASSERT_EQ(consumer.Wait(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(popped, kRounds);
  }
  {
    BatchQueue queue;
    for (int i = 0; i < 3; ++i) AppendAndPush(queue, wxString::Format("w%d", i));
    std::atomic<int> appended{0}, pushed{0};
    LambdaWorker producer([&] {
      for (int i = 0; i < kRounds; ++i) {
        queue.Append(FileNamed(wxString::Format("f%d", i)));
        ++appended;
        queue.Push();
        ++pushed;
      }
    });
    ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(WaitFor([&] { return pushed == i && appended == i + 1; }));
      settle();  // the producer is in its wait again
      ASSERT_EQ(queue.Pop().size(), 1u);
    }
    ASSERT_EQ(producer.Wait(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(pushed, kRounds);
    EXPECT_EQ(queue.WaitingCount(), 3u);
  }
  // Polling alone would have taken at least 40 x 95 ms.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(elapsed, kRounds * 2 * 50);
}

TEST(BatchQueueTest, PopAfterDoneGivesTheWaitingBatchesFirst) {
  BatchQueue queue;
  AppendAndPush(queue, "a");
  queue.Append(FileNamed("b"));
  queue.Append(FileNamed("c"));
  queue.Push();
  // An empty current batch is not handed over.
  queue.Push();
  EXPECT_EQ(queue.WaitingCount(), 2u);
  queue.SetDone();

  EncodedFileBatch first = queue.Pop();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->GetPath(), "a");
  EncodedFileBatch second = queue.Pop();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]->GetPath(), "c");
  EXPECT_TRUE(queue.Pop().empty());
  EXPECT_TRUE(queue.Pop().empty());
}

// What a consumer that sends batches ahead sees, as "kind:paths" texts.
std::string Describe(BatchQueue::Taken taken) {
  static const char* const kKinds[] = {"batch", "ahead", "turn", "end"};
  std::string text = kKinds[taken.kind];
  if (taken.kind == BatchQueue::Taken::kAhead || taken.kind == BatchQueue::Taken::kTurn)
    text += "#" + std::to_string(taken.number);
  for (const auto& file : taken.batch) text += ":" + std::string(file->GetPath().utf8_str());
  return text;
}

// A batch handed ahead of its turn goes to a consumer that takes ahead at
// once, before the batches waiting, and its turn comes where the producer
// marked it. A consumer that takes batches in their turn only gets it
// there, as if it had been pushed then; one whose turn is never marked
// never comes out, and an empty current batch is never handed ahead.
TEST(BatchQueueTest, ABatchHandedAheadComesAtOnceAndItsTurnWhereMarked) {
  const auto fill = [](BatchQueue& queue, uint64_t& large, uint64_t& unmarked) {
    AppendAndPush(queue, "small1");
    queue.Append(FileNamed("large"));
    large = queue.PushAhead();
    EXPECT_EQ(queue.PushAhead(), 0u) << "an empty current batch is not handed over";
    queue.PushTurn(large);
    queue.Append(FileNamed("never marked"));
    unmarked = queue.PushAhead();
    AppendAndPush(queue, "last");
    queue.SetDone();
  };
  {
    BatchQueue queue;
    uint64_t large = 0, unmarked = 0;
    fill(queue, large, unmarked);
    ASSERT_NE(large, 0u);
    ASSERT_NE(unmarked, large);
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(Describe(queue.Take()));
    const std::string l = std::to_string(large), u = std::to_string(unmarked);
    EXPECT_EQ(seen, (std::vector<std::string>{"ahead#" + l + ":large", "ahead#" + u + ":never marked",
                                              "batch:small1", "turn#" + l, "batch:last", "end"}));
  }
  {
    BatchQueue queue;
    uint64_t large = 0, unmarked = 0;
    fill(queue, large, unmarked);
    std::vector<std::string> seen;
    for (EncodedFileBatch batch = queue.Pop(); !batch.empty(); batch = queue.Pop())
      seen.push_back(std::string(batch[0]->GetPath().utf8_str()));
    EXPECT_EQ(seen, (std::vector<std::string>{"small1", "large", "last"}));
  }
}

// A batch handed ahead wakes a consumer waiting for the next batch, and a
// turn waits for room as a batch does.
TEST(BatchQueueTest, AHandOverAheadWakesTheConsumerAndATurnWaitsForRoom) {
  BatchQueue queue;
  std::string taken;
  LambdaWorker consumer([&] { taken = Describe(queue.Take()); });
  ASSERT_EQ(consumer.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(consumer.Run(), wxTHREAD_NO_ERROR);
  queue.Append(FileNamed("large"));
  const uint64_t number = queue.PushAhead();
  ASSERT_EQ(consumer.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(taken, "ahead#" + std::to_string(number) + ":large");

  for (int i = 0; i < 3; ++i) AppendAndPush(queue, wxString::Format("f%d", i));
  std::atomic<bool> marked{false};
  LambdaWorker producer([&] {
    queue.PushTurn(number);
    marked = true;
  });
  ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
  EXPECT_FALSE(WaitFor([&] { return marked.load(); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(Describe(queue.Take()), "batch:f0");
  ASSERT_EQ(producer.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_TRUE(marked);
  EXPECT_EQ(queue.WaitingCount(), 3u);
}

}  // namespace
