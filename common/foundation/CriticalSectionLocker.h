// The scope guard through which every critical section of the system is held.
//
// The section is entered in the constructor and left in the destructor, so
// every return path (and an exception) leaves it; code never calls
// LeaveCriticalSection by hand. Critical sections are recursive, so a thread
// that already holds one may take another locker on it.
#pragma once

#include "platform/handles.h"

class CriticalSectionLocker {
 public:
  // The section must be initialised and must outlive the locker.
  explicit CriticalSectionLocker(CRITICAL_SECTION* section) : m_section(section) {
    EnterCriticalSection(m_section);
  }
  ~CriticalSectionLocker() { LeaveCriticalSection(m_section); }

  // A copy would leave the section twice.
  CriticalSectionLocker(const CriticalSectionLocker&) = delete;
  CriticalSectionLocker& operator=(const CriticalSectionLocker&) = delete;

 private:
  CRITICAL_SECTION* const m_section;
};
