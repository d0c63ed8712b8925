// The bytes of one reply on their way from the thread that makes them to
// the one that writes them, bounded in the bytes they hold: the maker
// waits while the writer is that far behind. Spent buffers come back for
// the maker to fill again, so a stream of large pieces reuses its memory
// rather than asking the system for it piece by piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace testserver {

class ReplyQueue {
 public:
  explicit ReplyQueue(size_t mostBytes) : mostBytes_(mostBytes) {}
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // The maker's side. Waits while the queue holds its most bytes (one
  // piece always goes in, however large); false once the writer gave up.
  bool Push(std::string bytes);
  // No more pieces: Pop ends once the queued ones are taken.
  void Finish();
  // An empty buffer, one handed back when there is one.
  std::string Spare();

  // The writer's side. The next piece; false once the maker finished and
  // every piece was taken, or after Abandon.
  bool Pop(std::string& bytes);
  // A written piece's buffer, for Spare.
  void Recycle(std::string bytes);
  // The writer stops: waiting and later pushes fail, the pieces are dropped.
  void Abandon();

 private:
  const size_t mostBytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::vector<std::string> spares_;
  size_t bytes_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace testserver
