// A UI program's copy of the service's state, from which its windows draw
// progress, phase texts, rates and the enabled state of their buttons.
//
// It is replaced whole by the snapshot the service sends on every new
// connection and kept current by the broadcast command messages, folded in
// by the service's own rules. Changes may come from the pipe thread while
// windows read on the UI thread, so every change and every read happens
// under the mirror's one lock, and a reader that needs several fields takes
// them in one Read, never a mixture of an old and a new state.
#pragma once

#include "common/foundation/ServiceState.h"

#include <functional>
#include <mutex>

class PipeMessage;
class StatePipeMessage;

class ServiceStateMirror {
 public:
  // `withMeters`: the copy records rates (the configurator's does).
  explicit ServiceStateMirror(bool withMeters);
  ServiceStateMirror(const ServiceStateMirror&) = delete;
  ServiceStateMirror& operator=(const ServiceStateMirror&) = delete;

  void Assign(const StatePipeMessage& snapshot);
  // Reads the option showinternalrestores for a restore's start, so the
  // options section must exist (InitOptionsSettings).
  void Apply(const PipeMessage& message);
  void AddIdleSamples();

  // The reader runs under the lock: it copies what it shows and returns,
  // and posts or waits for nothing meanwhile.
  void Read(const std::function<void(const ServiceState&)>& reader) const;

 private:
  mutable std::mutex m_lock;
  ServiceState m_state;
};
