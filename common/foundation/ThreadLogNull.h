// Per-thread silencing of the program log.
//
// Some operations probe things that may well be missing (another user's
// hive, an often absent value, a shell folder a user doesn't have) and would
// fill the log with errors that mean nothing. The framework's own wxLogNull
// silences the whole process; a ThreadLogNull silences only the thread that
// holds it. The filter target wxLogNullThreadLogSink sits in front of the
// program's file log and drops the messages of silenced threads.
#pragma once

#include <wx/log.h>

#include <memory>

// The filter in front of the program log. While it exists it is the active
// log target of the process; it forwards every message to the target that
// was active when it was made, except those logged by a thread inside a
// ThreadLogNull scope. Destroying it makes that target active again.
class wxLogNullThreadLogSink : public wxLog {
 public:
  wxLogNullThreadLogSink();
  ~wxLogNullThreadLogSink() override;
  wxLogNullThreadLogSink(const wxLogNullThreadLogSink&) = delete;
  wxLogNullThreadLogSink& operator=(const wxLogNullThreadLogSink&) = delete;

  void Flush() override;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  wxLog* m_previous;
  wxLog* m_previousFront;
};

// Silences the calling thread's log messages while it lives. Scopes nest.
// The framework is told too, so that a message of a thread whose records
// it buffers (one without a ThreadLogRoute) is dropped when it is logged,
// not passed on later from the main thread, outside the scope.
class ThreadLogNull {
 public:
  ThreadLogNull();
  ~ThreadLogNull();
  ThreadLogNull(const ThreadLogNull&) = delete;
  ThreadLogNull& operator=(const ThreadLogNull&) = delete;

 private:
  bool m_wasEnabled;
};

// True while the calling thread is inside a ThreadLogNull scope.
bool IsThreadLogSilenced();

// Makes the calling (non-main) thread log at once, on its own stack, instead
// of having the framework buffer its messages until the main thread flushes
// them: a service has no event loop that would do so, and the silencing
// above must be decided on the thread that logs. Every worker thread holds
// one of these for its whole life.
class ThreadLogRoute {
 public:
  ThreadLogRoute();
  ~ThreadLogRoute();
  ThreadLogRoute(const ThreadLogRoute&) = delete;
  ThreadLogRoute& operator=(const ThreadLogRoute&) = delete;

 private:
  class Router;
  std::unique_ptr<Router> m_router;  // handed to the framework as the thread's target
  wxLog* m_previous;
};
