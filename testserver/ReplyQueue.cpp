/*
 * Passes pieces between two threads under one mutex and one condition variable that both sides
 * wait on, so each change that can free a waiter calls notify_all. Finish lets Pop drain what is
 * queued, while Abandon discards it and fails both sides. Neither flag is ever reset, so a queue
 * serves one reply.
 */
#include "testserver/ReplyQueue.h"

namespace testserver {

namespace {
// Spares kept beyond this are freed: the queue's bound and its pieces'
// sizes keep the count small, this only caps it.
constexpr size_t kMostSpares = 16;
}  // namespace

bool ReplyQueue::Push(std::string bytes) {
  std::unique_lock<std::mutex> hold(lock_);
  // With a bound of 8 and 8 bytes held, a piece of 4 waits, since 12 exceeds 8; once nothing is
  // held, any size passes.
  changed_.wait(hold, [&] { return abandoned_ || bytes_ == 0 || bytes_ + bytes.size() <= mostBytes_; });
  if (abandoned_) return false;
  bytes_ += bytes.size();
  pieces_.push_back(std::move(bytes));
  changed_.notify_all();
  return true;
}

void ReplyQueue::Finish() {
  std::lock_guard<std::mutex> hold(lock_);
  finished_ = true;
  changed_.notify_all();
}

std::string ReplyQueue::Spare() {
  std::lock_guard<std::mutex> hold(lock_);
  if (spares_.empty()) return std::string();
  std::string spare = std::move(spares_.back());
  spares_.pop_back();
  spare.clear();
  return spare;
}

bool ReplyQueue::Pop(std::string& bytes) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return abandoned_ || finished_ || !pieces_.empty(); });
  if (abandoned_ || pieces_.empty()) return false;
  bytes = std::move(pieces_.front());
  pieces_.pop_front();
  bytes_ -= bytes.size();
  changed_.notify_all();
  return true;
}

void ReplyQueue::Recycle(std::string bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (spares_.size() < kMostSpares) spares_.push_back(std::move(bytes));
}

void ReplyQueue::Abandon() {
  std::lock_guard<std::mutex> hold(lock_);
  abandoned_ = true;
  pieces_.clear();
  bytes_ = 0;
  changed_.notify_all();
}

}  // namespace testserver
