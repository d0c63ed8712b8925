// A worker thread whose Entry is a test's lambda, for code that behaves
// differently on a worker (WorkerThread::This(), stop requests), and a way to
// run a lambda on one to its end.
#pragma once

#include "common/foundation/WorkerThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace testing_support {

class LambdaWorker : public WorkerThread {
 public:
  explicit LambdaWorker(std::function<void()> body) : m_body(std::move(body)) {}
  // Stops the thread while the body it runs is still there.
  ~LambdaWorker() override {
    if (IsAlive()) Delete();
  }

 protected:
  ExitCode Entry() override {
    m_body();
    return nullptr;
  }

 private:
  std::function<void()> m_body;
};

// Runs the body on a worker of its own and waits for the worker's end.
inline void RunOnWorker(std::function<void()> body) {
  LambdaWorker worker(std::move(body));
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
}

}  // namespace testing_support
