// The session monitor: the time of the last keyboard or mouse input of any
// interactive user, for the scheduler's idle test.
//
// The service sees every user session through one SessionInputSource: the
// machine's own asks systemd-logind, which keeps the idle state of each
// session and the summary over them all, so no helper process has to run
// in each session to report its input. Where there is no logind the source
// fails and the service goes by its own session's input alone
// (GetLastInputInfo), as it does when the monitor could not be made.
#pragma once

#include "platform/types.h"

#include <memory>

// Where the monitor reads the latest input of every session.
class SessionInputSource {
 public:
  virtual ~SessionInputSource() = default;
  // The tick of the latest input of any session; false, with the last
  // error, when it can't be read (ERROR_SERVICE_NOT_ACTIVE: nobody keeps
  // the sessions' state on this machine).
  [[nodiscard]] virtual bool LastInputTick(DWORD& tick) = 0;
};

// The machine's own source, over logind.
std::unique_ptr<SessionInputSource> CreateMachineSessionInputSource();

class SessionMonitor {
 public:
  // Without a source the machine's own is used. The first read is tried at
  // once: a failure other than a missing logind is logged.
  explicit SessionMonitor(std::unique_ptr<SessionInputSource> source = nullptr);
  ~SessionMonitor();
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  // The latest input tick of the sessions; false when the source can't
  // tell (the caller then goes by its own session). Any thread.
  [[nodiscard]] bool GetSessionsLastInputTick(DWORD& tick);

 private:
  std::unique_ptr<SessionInputSource> m_source;
};

// The last input tick: the service's own session's, or, with a monitor
// that can tell, the later (unsigned) of that and the sessions' tick.
// Wrap-around of the 32-bit tick is not treated specially.
DWORD GetLastInputTime(SessionMonitor* monitor);
