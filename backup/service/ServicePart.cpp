#include "backup/service/ServicePart.h"

#include "backup/changes/FilterHandler.h"
#include "platform/handles.h"

class WaitingThread::Thread : public WorkerThread {
 public:
  ~Thread() override { Delete(); }

 protected:
  ExitCode Entry() override {
    // Waits for the stop request; without a stop event it polls.
    while (!TestDestroy()) {
      if (HANDLE stop = GetStopEvent())
        WaitForSingleObject(stop, INFINITE);
      else
        InterruptibleSleep(100);
    }
    return nullptr;
  }
};

WaitingThread::WaitingThread(std::string name) : m_name(std::move(name)) {}

WaitingThread::~WaitingThread() { Stop(); }

bool WaitingThread::Start() {
  if (m_thread) return true;
  auto thread = std::make_unique<Thread>();
  if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
  m_thread = std::move(thread);
  return true;
}

void WaitingThread::Stop() {
  if (!m_thread) return;
  m_thread->Delete();
  m_thread.reset();
}

namespace {

// The scheduler owns its load sampler: it starts first and ends last.
class SchedulerWithLoadCalculator : public ServicePart {
 public:
  bool Start() override {
    m_loadCalculator.Start();
    return m_scheduler.Start();
  }
  void Stop() override {
    m_scheduler.Stop();
    m_loadCalculator.Stop();
  }

 private:
  WaitingThread m_loadCalculator{"LoadCalculator"};
  WaitingThread m_scheduler{"SchedulerThread"};
};

// The change journal's keeper: the process's one FilterHandler, made with
// the part and ended with it.
class FilterHandlerPart : public ServicePart {
 public:
  bool Start() override { return m_handler.Start(); }
  void Stop() override { m_handler.Stop(); }

 private:
  FilterHandler m_handler;
};

}  // namespace

std::unique_ptr<ServicePart> CreateFilterHandler() { return std::make_unique<FilterHandlerPart>(); }
std::unique_ptr<ServicePart> CreateSchedulerThread() { return std::make_unique<SchedulerWithLoadCalculator>(); }
