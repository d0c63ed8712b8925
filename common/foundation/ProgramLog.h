// The program log and the crash handler.
//
// Every program of the system (the service, the configurator, the status
// program) appends to one text log in the data directory, "<prefix>.log",
// through the framework's logging: the framework checks the level and
// formats the message, the filter target wxLogNullThreadLogSink drops what
// silenced threads log, and wxLogWin32 writes the line. A line is
//
//   13Mar2024 09:05:01 backup: Error: the message text CR LF
//
// the local time stamp "%d%b%Y %H:%M:%S " with the writing program's file
// name, ": ", "Error: " or "Warning: " for those levels, the text, CR LF,
// in UTF-8. The time stamp is made and read back in the C locale: month
// names are always English, whatever the user's locale, so that the
// service can read every program's dates when it trims the log.
//
// Several processes append at once. Each line is one write under a
// byte-range lock on the bytes just behind the end of the file, so lines
// never interleave; a writer that finds the end moved while it took the
// lock starts again at the new end. While the service trims the log it
// holds a lock on the whole file: writers then wait for the trimming to
// finish rather than write in front of it and be cut away. A writer writes
// without a lock only when it could not get one: against other writers
// after a first attempt and 1000 retries 10 ms apart, against a trimming
// after ten minutes.
//
// The crash handler writes a crash report (the platform layer's text
// report in place of a minidump) when a thread dies of an unhandled fault,
// to a file only the program's user may read, and ends the process with
// exit code 1. A second thread that crashes meanwhile is held for good.
#pragma once

#include "platform/crash.h"
#include "platform/types.h"

#include <wx/log.h>
#include <wx/string.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

// The file target of the program log. It owns the open handle of the log
// file (closed with the target) and writes each message as one line.
// Messages come here already formatted: their text is written as it is.
class wxLogWin32 : public wxLog {
 public:
  explicit wxLogWin32(HANDLE file);
  ~wxLogWin32() override;
  wxLogWin32(const wxLogWin32&) = delete;
  wxLogWin32& operator=(const wxLogWin32&) = delete;

  // The framework's: there is nothing buffered to flush.
  void Flush() override {}

  // Writes from now on to `file`, which the target then owns, and closes
  // the handle it had. Safe while other threads log through the target.
  void ReplaceFile(HANDLE file);

  // Writes an error line straight away, for the crash handler, without the
  // framework; false, writing nothing, when the target stays busy for about
  // two seconds (the crashing thread may be the one writing).
  [[nodiscard]] bool TryLogError(const wxString& text);

 protected:
  // The framework's level-to-prefix step: "Fatal error: " and then a line
  // "Program aborted." for fatal messages, "Error: ", "Warning: ", verbose
  // messages only while verbose messages are enabled, debug and trace
  // messages never, and nothing above the process's log level.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

  // Writes one line: time stamp, text, CR LF, under the tail lock, flushed
  // to the disk before it returns.
  virtual void DoLogString(const wxString& text, time_t time);

 private:
  void WriteLine(const wxString& text, time_t time);

  std::mutex m_lock;  // one line at a time through the handle, and the handle's replacement
  HANDLE m_file;
};

// Where the program log is and how much it writes. The settings that say so
// live a floor up: common/settings/ProgramLogSettings.h reads them for the
// programs and hands them in here.
struct ProgramLogSource {
  std::function<wxString()> dataDirectory;   // empty while it is not known
  std::function<wxString()> logPath;         // the log file in it
  std::function<int32_t(int32_t)> logLevel;  // the log level, or the default given
};

// Opens the program log and makes it the process's log: waits up to 30
// seconds for the data directory, opens (or creates) the log file, puts a
// wxLogWin32 and the filter in front of it as the active targets, sets the
// log level (logging "Changing log level to %d" when it differs from 3) and
// the time stamp, and enables verbose messages. When the file can't be
// opened the error goes to the framework's current target and logging goes
// on there. False only when the data directory never became known.
[[nodiscard]] bool InitLogging(const ProgramLogSource& source);

// Moves the file position to the end and locks `count` bytes from there;
// on a conflict tries again from the then end, 10 ms apart: while the whole
// file is locked (a trimming of the log) for up to ten minutes, otherwise
// up to 1000 retries after the first attempt. True with the offset of the
// locked range, which is the end of the file; false when no lock was
// obtained or the position could not be set.
[[nodiscard]] bool LockLogTail(HANDLE file, DWORD count, int64_t* offset);

// Trims the log to its lines of the last 14 days within its last 25 MB
// (from the first whole line), under a lock on the whole file, and moves
// the process's file target to the handle it trimmed with. Only the service
// calls it, after each backup run.
void RotateLog(const wxString& path);

// Installs WriteCrashDump as the process's unhandled-exception filter, for
// a report at `dumpPath` of the dump type given, and makes the message for
// the user now. `showMessage` asks for the message to be shown after a
// crash; no desktop is reachable from here, so the message is only made.
void InstallCrashHandler(const wxString& dumpPath, bool showMessage, int32_t dumpType);

// The message InstallCrashHandler made; empty before.
wxString GetCrashMessage();

// The unhandled-exception filter: writes the crash report and ends the
// process with exit code 1. Under a debugger it lets the search for a
// handler go on instead.
LONG WriteCrashDump(EXCEPTION_POINTERS* exceptionInfo);

// The filter while a report is written: holds any other crashing thread
// until the process ends.
LONG BlockCrashingThread(EXCEPTION_POINTERS* exceptionInfo);
