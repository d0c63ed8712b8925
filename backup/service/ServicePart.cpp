#include "backup/service/ServicePart.h"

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

std::unique_ptr<ServicePart> CreateFilterHandler() { return std::make_unique<WaitingThread>("FilterHandler"); }
