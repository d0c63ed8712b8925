#include "backup/run/BatchQueue.h"

#include "common/streams/wxMemoryStream.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
