// The console of a process: its control handlers, which the termination
// signals reach, the wait of a program that those signals stop, and the
// message box, which has no desktop to show on.
#pragma once

#include "platform/types.h"

#include <cstddef>

typedef struct HWND__* HWND;

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

// Adds or removes a control handler. The signals stand for the console's
// events: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP
// CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT. As on Windows the handlers
// run on a thread of their own, the last added first, until one returns
// TRUE; when none does, the signal takes its default course and ends the
// process. A null routine (ignoring Ctrl+C) is not supported.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

// A Linux process always has its standard streams: they are its console.
// Both succeed and change nothing.
BOOL AllocConsole();
BOOL FreeConsole();

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;

// There is no desktop: the caption and the text go to standard error as one
// line, and the box counts as answered with its first button.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

namespace platform {

// The loop of a program that runs until a termination signal tells it to
// stop (the change monitor): it waits for such a signal, a wake from its
// other threads and the layer's descriptors it reads (a change watch's, the
// mount table's). SIGTERM, SIGINT and SIGHUP are held back from the thread
// that makes the wait and from every thread that one starts from then on,
// so that no call of theirs is cut short by one: they run no handler and
// end nothing, the wait takes them. A broken pipe no longer ends the
// process either; the write fails instead. Made by the main thread before
// it starts any other; the signals stay held back for the rest of the
// process, so that one arriving while the program winds down can't end it
// half-way.
class StopSignalWait {
 public:
  // A descriptor that a wait watches too: for data to read, or with
  // `urgent` for its exceptional condition (how the mount table tells a
  // change). The wait sets `ready` when it found that, and `events` to all
  // that it found (poll's bits, as MountTableWatch::Changed takes them).
  struct Watched {
    int descriptor = -1;  // negative: left out
    bool urgent = false;
    bool ready = false;
    short events = 0;
  };

  StopSignalWait();
  ~StopSignalWait();
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;

  // False when the signals or the wake could not be had; the last error
  // says why.
  bool Valid() const;
  // Ends the wait under way, or the next one, at once. From any thread.
  void Wake();
  // Waits at most `milliseconds` until a stop signal arrives, the loop is
  // woken or a watched descriptor is ready; a wake is taken with it. True
  // while the loop goes on; false once a stop signal has arrived (every
  // later wait too) or when waiting failed.
  bool Wait(Watched* watched, size_t count, DWORD milliseconds);
  // Only looks at the descriptors, at once, and takes neither a wake nor a
  // signal.
  static void Look(Watched* watched, size_t count);

 private:
  int signals_ = -1;
  int wake_ = -1;
  bool stopped_ = false;
};

}  // namespace platform
