// One long-lived part of the service (a thread, or a monitor with threads of
// its own) as the start-up and the stop sequence see it: started once, in
// its place of the start-up, and stopped (asked to stop, waited for) in its
// place of the stop sequence; deleting it frees what is left.
#pragma once

#include <memory>

class BroadcastQueue;

class ServicePart {
 public:
  virtual ~ServicePart() = default;
  // Creates and runs; false when that failed (the start-up goes on).
  [[nodiscard]] virtual bool Start() = 0;
  // Requests the stop and waits for the end.
  virtual void Stop() = 0;
};

// The change-monitor thread (FilterHandler).
std::unique_ptr<ServicePart> CreateFilterHandler();
// The SchedulerThread with its LoadCalculator, which it owns: the
// calculator's thread starts first (its constructor starts it), and stops
// after the scheduler's (SchedulerPart.cpp). It reads the network and the
// session monitors of these parts (Monitors.h), which must outlive it;
// without a network monitor it leaves the network test out, without a
// session monitor it goes by the service's own session's input.
std::unique_ptr<ServicePart> CreateSchedulerThread(ServicePart* networkMonitor, ServicePart* sessionMonitor);
// The RestoresThread, which resumes restores left queued and broadcasts
// their progress through the queue (RestoresServicePart.cpp).
std::unique_ptr<ServicePart> CreateRestoresThread(BroadcastQueue* queue);
