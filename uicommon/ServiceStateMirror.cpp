/*
 * Guards one ServiceState with one mutex, which each changing method and Read hold until they
 * return.
 */
#include "uicommon/ServiceStateMirror.h"

#include "common/transport/PipeMessage.h"
#include "common/transport/ServiceStatePipeMessage.h"
#include "common/transport/StatePipeMessage.h"

ServiceStateMirror::ServiceStateMirror(bool withMeters) : m_state(withMeters) {}

void ServiceStateMirror::Assign(const StatePipeMessage& snapshot) {
  std::lock_guard<std::mutex> lock(m_lock);
  AssignPipeMessage(m_state, snapshot);
}

void ServiceStateMirror::Apply(const PipeMessage& message) {
  std::lock_guard<std::mutex> lock(m_lock);
  ApplyPipeMessage(m_state, message);
}

void ServiceStateMirror::AddIdleSamples() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_state.AddIdleSamples();
}

void ServiceStateMirror::Read(const std::function<void(const ServiceState&)>& reader) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // The reference is meant for this call alone. A reader must not call the mirror again:
  // std::mutex cannot be locked twice by one thread.
  reader(m_state);
}
