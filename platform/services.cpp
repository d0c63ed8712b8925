// The service control manager: entries in the registry, the status and the
// control socket of a running service in run/services/, the dispatcher that
// runs a service in its own process.
#include "platform/services.h"

#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/unicode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// This folder under the machine root is where the two sides meet. The service's process writes
// "<stem>.status" and listens on "<stem>.ctl"; the manager's functions in other processes read the
// first and connect to the second. A change to either name or format has to be made for both sides
// at once.
constexpr const char* kServicesFolder = "run/services";
constexpr int kStartWaitMs = 30000;
// Longer than the start wait because the service's handler runs to its end before the reply is
// sent, so this bounds the handler's own work as seen by ControlService.
constexpr int kControlWaitMs = 120000;
constexpr size_t kLongestName = 256;

// --- Names and files ---------------------------------------------------------

bool ValidServiceName(const std::wstring& name) {
  // The name becomes both a file name and the last part of a registry path, so the checks below
  // keep it to one path component. The length is counted in wide characters, before the UTF-8
  // encoding that can make the file name longer.
  if (name.empty() || name.size() > kLongestName) return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  return name != L"." && name != L"..";
}

// Service names compare without case: the files are named by the folded name.
std::string FileStem(const std::wstring& name) {
  // "MySvc" and "mysvc" both give the stem "mysvc", so they share one status file and one socket.
  // RegisterServiceCtrlHandlerExW also compares names by this stem, not by the spelling the caller
  // used.
  std::wstring folded;
  for (wchar_t c : name) folded += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return platform::EncodeUtf8(folded);
}

std::string StatusPath(const std::string& stem) { return platform::MachineRootFile(std::string(kServicesFolder) + "/" + stem + ".status"); }
std::string ControlPath(const std::string& stem) { return platform::MachineRootFile(std::string(kServicesFolder) + "/" + stem + ".ctl"); }

// One line of eight decimal numbers, the process id first; ParseStatus reads them back by
// position, so the order must stay the same in both. Process 1234, running in its own process and
// accepting stop and shutdown, gives "1234 16 4 5 0 0 0 0", where 5 is the stop bit 1 plus the
// shutdown bit 4.
std::string FormatStatus(pid_t pid, const SERVICE_STATUS& s) {
  std::ostringstream out;
  out << pid << ' ' << s.dwServiceType << ' ' << s.dwCurrentState << ' ' << s.dwControlsAccepted << ' '
      << s.dwWin32ExitCode << ' ' << s.dwServiceSpecificExitCode << ' ' << s.dwCheckPoint << ' ' << s.dwWaitHint << '\n';
  return out.str();
}

// Fails when one of the eight numbers is missing or unreadable, or when the process id is not
// positive. The outputs may be partly filled by then, so a caller must not use them after a false
// result.
bool ParseStatus(const std::string& text, pid_t& pid, SERVICE_STATUS& s) {
  std::istringstream in(text);
  long long id = 0;
  in >> id >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >> s.dwWin32ExitCode >>
      s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint;
  pid = static_cast<pid_t>(id);
  return !in.fail() && id > 0;
}

// The status file replaced whole, so a reader never sees half a status.
bool WriteStatusFile(const std::string& stem, const std::string& text) {
  platform::EnsureMachineRootDirectory(kServicesFolder, 0755);
  const std::string path = StatusPath(stem);
  platform::TemporaryFile temporary(path + ".new");
  platform::UniqueFd fd(open(temporary.Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  // Closing is checked too, since a write error can surface there; the old status file stays in
  // place unless the new text was written and closed without error.
  if (!fd.Valid() || !platform::WriteAll(fd.Get(), text) || !fd.Close()) return false;
  // The temporary name is in the same folder as the target, which keeps the rename within one file
  // system and so atomic.
  if (rename(temporary.Path().c_str(), path.c_str()) != 0) return false;
  temporary.Commit();
  return true;
}

// A process that still runs (a zombie has ended).
bool ProcessAlive(pid_t pid) {
  // Signal 0 tests for existence without sending anything. Just ESRCH means there is no such
  // process; EPERM means it exists under another user and so goes on to the next check.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  std::string stat;
  if (!platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  // The second field of the stat line is the program's name in parentheses, which may itself hold
  // spaces and parentheses. Searching from the end finds the real closing one: in "42 (a) b) S 1"
  // the last ')' is followed by a space and then the state letter S, two places on. A line too
  // short to hold a state counts as alive.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

bool ReadStatusFile(const std::string& stem, pid_t& pid, SERVICE_STATUS& status) {
  std::string text;
  return platform::ReadWholeFile(StatusPath(stem), text) && ParseStatus(text, pid, status);
}

sockaddr_un SocketAddress(const std::string& path, bool& fits) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero: with Linux's 108-byte sun_path, a path
  // of 107 bytes fits and one of 108 does not. When fits is false the address has no path and must
  // not be used.
  fits = path.size() < sizeof(address.sun_path);
  if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True also when the peer hung up or the descriptor has an error; the read that follows then finds
// out. An interrupted wait starts again with the full time.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd entry = {fd, POLLIN, 0};
  int result;
  do {
    result = poll(&entry, 1, timeoutMs);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

// Reads exactly `size` bytes within the time.
bool ReadExactly(int fd, void* buffer, size_t size, int timeoutMs) {
  auto* bytes = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, timeoutMs)) return false;
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// --- The dispatcher ------------------------------------------------------------

// The wake pipe's messages to the dispatcher's loop.
constexpr char kWakeStop = 'S';        // a termination signal
constexpr char kWakeRegistered = 'R';  // the control socket is open
constexpr char kWakeStopped = 'X';     // SERVICE_STOPPED was reported

// Shared by the service's thread, which registers and reports, and the dispatcher's loop, which
// reads and calls the handler. The lock covers the fields that change while both run; name, stem
// and the wake pipe are set before the object is published in g_dispatcher. Where both locks are
// needed, g_dispatcherLock is taken first and this one second; the reverse order could deadlock.
struct Dispatcher {
  std::mutex lock;
  std::wstring name;
  std::string stem;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  SERVICE_STATUS status = {};
  bool registered = false;
  // logind has announced the machine's shutdown (and not called it off).
  bool machineShuttingDown = false;
  // Stays -1 until the service registers its handler, which is how RunLoop knows to leave the
  // socket out of its poll set.
  int controlSocket = -1;
  int wake[2] = {-1, -1};
};

// Guards the pointer and, while held, keeps the dispatcher behind it alive:
// StartServiceCtrlDispatcherW clears the pointer under this lock before it closes the pipe and
// frees the object.
std::mutex g_dispatcherLock;
Dispatcher* g_dispatcher = nullptr;

// Makes the loop's poll return by putting one byte into the pipe. Callers on other threads hold
// g_dispatcherLock, so the pipe cannot be closed under them.
void Wake(Dispatcher& dispatcher, char what) {
  ssize_t ignored = write(dispatcher.wake[1], &what, 1);
  (void)ignored;
}

// Just leaves a message for the loop, so the service's handler runs on the dispatcher's thread and
// not here. TRUE marks the event as handled, which keeps the default action from ending the
// process; FALSE passes it on to the next handler.
BOOL OnTerminationSignal(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_SHUTDOWN_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> guard(g_dispatcherLock);
  if (g_dispatcher == nullptr) return FALSE;
  Wake(*g_dispatcher, kWakeStop);
  return TRUE;
}

DWORD CallHandler(Dispatcher& dispatcher, DWORD control, DWORD eventType) {
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    // The lock is held just to copy the pair and is released before the call. Handlers commonly
    // call SetServiceStatus, which takes this same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> guard(dispatcher.lock);
    handler = dispatcher.handler;
    context = dispatcher.context;
  }
  if (handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return handler(control, eventType, nullptr, context);
}

SERVICE_STATUS CurrentStatus(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  return dispatcher.status;
}

// What a stop request becomes: the shutdown control once the machine is
// going down and the service takes it, so it can tell the two apart; else
// the stop control when the service accepts one; 0 when it takes neither.
DWORD StopControl(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  const DWORD accepted = dispatcher.status.dwControlsAccepted;
  if (dispatcher.machineShuttingDown && (accepted & SERVICE_ACCEPT_SHUTDOWN)) return SERVICE_CONTROL_SHUTDOWN;
  if (accepted & SERVICE_ACCEPT_STOP) return SERVICE_CONTROL_STOP;
  return 0;
}

// One control from the socket: a 32-bit code in, the handler's answer and
// the status after it out.
void ServeControl(Dispatcher& dispatcher, int client) {
  DWORD asked = 0;
  // The loop serves clients one at a time on its own thread, so a client that connects and stays
  // silent holds up other controls and stop requests; the 5000 ms limit ends that wait.
  if (!ReadExactly(client, &asked, sizeof asked, 5000)) return;
  DWORD result;
  const SERVICE_STATUS before = CurrentStatus(dispatcher);
  // A client's stop goes through the same choice as a termination signal. With just the shutdown
  // bit accepted and no shutdown announced, StopControl gives 0 and the client gets
  // ERROR_INVALID_SERVICE_CONTROL; once logind has announced one, the same request reaches the
  // handler as SERVICE_CONTROL_SHUTDOWN. Other codes pass through unchanged.
  const DWORD control = asked == SERVICE_CONTROL_STOP ? StopControl(dispatcher) : asked;
  // The shutdown control says the machine goes down: logind's word alone,
  // never a client's.
  if (asked == SERVICE_CONTROL_SHUTDOWN || (asked == SERVICE_CONTROL_STOP && control == 0)) {
    result = ERROR_INVALID_SERVICE_CONTROL;
  } else if (before.dwCurrentState == SERVICE_STOPPED) {
    result = ERROR_SERVICE_NOT_ACTIVE;
  } else {
    result = CallHandler(dispatcher, control, 0);
  }
  // Read again after the handler has run, so the reply carries a state the handler has just
  // reported, such as SERVICE_STOP_PENDING.
  const SERVICE_STATUS after = CurrentStatus(dispatcher);
  // The result comes first and the status right after it, as raw memory in the machine's own
  // layout: 4 + 28 = 32 bytes. ControlService unpacks the same layout, so the two must change
  // together.
  char reply[sizeof(DWORD) + sizeof(SERVICE_STATUS)];
  std::memcpy(reply, &result, sizeof result);
  std::memcpy(reply + sizeof result, &after, sizeof after);
  platform::WriteAll(client, reply, sizeof reply);
}

// logind's PrepareForSleep: true before the machine sleeps, false after it
// woke.
int OnPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& dispatcher = *static_cast<Dispatcher*>(userdata);
  // sd-bus stores a D-Bus boolean as an int, so a C++ bool here would be overwritten past its end.
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  if ((CurrentStatus(dispatcher).dwControlsAccepted & SERVICE_ACCEPT_POWEREVENT) == 0) return 0;
  CallHandler(dispatcher, SERVICE_CONTROL_POWEREVENT, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND);
  // Zero tells sd-bus that the callback had no error and lets it go on to other matches for the
  // message.
  return 0;
}

// logind's PrepareForShutdown: true when the machine is about to go down
// (the stop requests that follow are for that), false when a shutdown was
// called off.
int OnPrepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& dispatcher = *static_cast<Dispatcher*>(userdata);
  int shuttingDown = 0;
  if (sd_bus_message_read(message, "b", &shuttingDown) < 0) return 0;
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  dispatcher.machineShuttingDown = shuttingDown != 0;
  return 0;
}

// The system bus where there is one; no power events and no word of the
// machine's shutdown without it.
struct PowerEvents {
  sd_bus* bus = nullptr;
  // The matches keep a plain pointer to the dispatcher, so this object must be destroyed before
  // it. StartServiceCtrlDispatcherW ensures that by declaring the dispatcher first.
  explicit PowerEvents(Dispatcher& dispatcher) {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return;
    }
    // Only logind's own signals count: anyone on the bus may send one.
    const auto match = [&](const char* member, sd_bus_message_handler_t handler) {
      return sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", member, handler, &dispatcher) >= 0;
    };
    const bool sleep = match("PrepareForSleep", OnPrepareForSleep);
    const bool shutdown = match("PrepareForShutdown", OnPrepareForShutdown);
    // One working match is enough to keep the bus. With neither, it is closed and the null pointer
    // makes RunLoop and Process skip it.
    if (!sleep && !shutdown) {
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
    }
  }
  ~PowerEvents() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  void Process() {
    if (!bus) return;
    // Repeats until nothing is left, because sd-bus may already have read several messages into
    // its own queue; the descriptor would not become readable again for those.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
  }
};

// Runs on the thread that called the dispatcher and is where controls, stop requests and bus
// events reach the handler, one after another. The poll set is rebuilt on each pass, so a socket
// opened meanwhile is picked up. It ends when the service is stopped, when a stop comes before a
// handler is registered, or when poll fails.
void RunLoop(Dispatcher& dispatcher, PowerEvents& power) {
  bool pendingStop = false;
  while (true) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {dispatcher.wake[0], POLLIN, 0};
    // The positions vary: before registration the bus, if present, is at 1; afterwards the socket
    // is at 1 and the bus at 2. -1 marks a source that is absent.
    int controlIndex = -1;
    int busIndex = -1;
    int controlSocket;
    {
      std::lock_guard<std::mutex> guard(dispatcher.lock);
      controlSocket = dispatcher.controlSocket;
    }
    if (controlSocket >= 0) {
      controlIndex = static_cast<int>(count);
      fds[count++] = {controlSocket, POLLIN, 0};
    }
    int timeoutMs = -1;
    if (power.bus) {
      busIndex = static_cast<int>(count);
      const int events = sd_bus_get_events(power.bus);
      fds[count++] = {sd_bus_get_fd(power.bus), static_cast<short>(events > 0 ? events : POLLIN), 0};
      uint64_t usec = 0;
      // The value is used just to see whether sd-bus has a timeout pending; if so, the loop comes
      // round at least once a second to let it process.
      if (sd_bus_get_timeout(power.bus, &usec) >= 0 && usec != UINT64_MAX) timeoutMs = 1000;
    }
    // Nothing wakes the loop when a service begins to accept stops, so a waiting stop looks again
    // every 50 ms. This overrides the bus's 1000 ms.
    if (pendingStop) timeoutMs = 50;
    const int ready = poll(fds, count, timeoutMs);
    // After an interrupted poll the pass goes on with the zero revents set above, so no source is
    // taken for ready.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char what = 0;
      // Takes one byte per pass; further bytes keep the pipe readable and are handled on the next
      // passes. kWakeRegistered needs no branch here, since being woken is enough to make the next
      // pass include the new socket.
      if (read(dispatcher.wake[0], &what, 1) == 1) {
        if (what == kWakeStopped) break;
        if (what == kWakeStop) pendingStop = true;
      }
    }
    // The bus first: a shutdown announced before the stop arrived decides
    // what the stop becomes.
    if (busIndex >= 0) power.Process();
    if (pendingStop) {
      bool registered;
      {
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        registered = dispatcher.handler != nullptr;
      }
      if (!registered) break;
      // A stop that comes before the service accepts one waits until it
      // does.
      const SERVICE_STATUS status = CurrentStatus(dispatcher);
      const DWORD control = StopControl(dispatcher);
      if (status.dwCurrentState != SERVICE_STOPPED && control != 0) {
        // Cleared before the handler is called, so one request is delivered once. A service that
        // then reports SERVICE_STOP_PENDING is waited for without further calls, until
        // kWakeStopped arrives.
        pendingStop = false;
        CallHandler(dispatcher, control, 0);
      }
      if (CurrentStatus(dispatcher).dwCurrentState == SERVICE_STOPPED) break;
    }
    if (controlIndex >= 0 && (fds[controlIndex].revents & POLLIN)) {
      platform::UniqueFd client(accept4(controlSocket, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Valid()) ServeControl(dispatcher, client.Get());
      // Checked after the reply has been written, so the client that stopped the service still
      // gets its answer.
      if (CurrentStatus(dispatcher).dwCurrentState == SERVICE_STOPPED) break;
    }
  }
}

// The socket ControlService reaches: only the service's own user (and
// root, who passes every permission) may connect.
int OpenControlSocket(const std::string& stem) {
  platform::EnsureMachineRootDirectory(kServicesFolder, 0755);
  const std::string path = ControlPath(stem);
  bool fits = false;
  const sockaddr_un address = SocketAddress(path, fits);
  if (!fits) return -1;
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return -1;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  // bind creates the socket file with permissions taken from the umask, so it is narrowed
  // beforehand to leave no moment in which other users could connect; chmod then sets the exact
  // mode. The umask belongs to the whole process and is put back at once.
  const mode_t previous = umask(0077);
  const int bound = bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd.Get(), 8) != 0) return -1;
  // The caller now owns the descriptor; on the failure paths above UniqueFd still owns it.
  return fd.Release();
}

// --- The manager's handles -------------------------------------------------------

struct ManagerHandle {
  DWORD magic = 0x53434d47;  // "SCMG"
};

struct ServiceHandle {
  DWORD magic = 0x53455256;  // "SERV"
  std::wstring name;
  std::string stem;
};

ServiceHandle* AsService(SC_HANDLE handle) {
  auto* service = reinterpret_cast<ServiceHandle*>(handle);
  return service != nullptr && service->magic == 0x53455256 ? service : nullptr;
}

// Success also serves as the test that the service exists. The key is opened for reading only, and
// the ScopedRegKey passed in owns it.
bool OpenServiceKey(const std::wstring& name, platform::ScopedRegKey& key) {
  const std::wstring path = std::wstring(kServicesKeyPath) + L"\\" + name;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS;
}

bool ReadStringValue(HKEY key, const wchar_t* name, std::wstring& value) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // The size is in bytes. The extra zeroed element ends the text even if the stored value has no
  // terminator: 12 bytes with a 4-byte wchar_t give 3 + 1 = 4 elements.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) != ERROR_SUCCESS)
    return false;
  value.assign(buffer.data());
  if (type == REG_EXPAND_SZ) {
    const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t> expanded(needed + 1, L'\0');
    if (ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed + 1) == 0) return false;
    value.assign(expanded.data());
  }
  return true;
}

// A missing value, one of another type or one too large for a DWORD gives the fallback, so the
// caller cannot tell these from a stored value equal to it.
DWORD ReadDwordValue(HKEY key, const wchar_t* name, DWORD fallback) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

// The image path's words: the program as a Linux path, then its arguments.
bool ImageCommand(const std::wstring& imagePath, std::vector<std::string>& words) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(imagePath.c_str(), &argc);
  if (argv == nullptr) return false;
  words.clear();
  bool ok = argc > 0;
  for (int i = 0; ok && i < argc; ++i) {
    if (i == 0) {
      std::string program;
      ok = platform::WindowsPathToLinux(argv[0], program);
      words.push_back(program);
    } else {
      words.push_back(platform::EncodeUtf8(argv[i]));
    }
  }
  // The array and its strings are one allocation; the words were copied out above, so it can be
  // freed before the result is known. The test on words[0] is reached only when ok holds, which
  // means there is at least one word.
  LocalFree(argv);
  return ok && !words[0].empty();
}

// Starts the program detached from the caller (a grandchild in a session
// of its own); its process id, or -1.
pid_t SpawnDetached(const std::vector<std::string>& words) {
  // Built before the fork because allocating memory is not async-signal-safe in the child of a
  // threaded process. The pointers refer to the strings in words, which must outlive the exec.
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The pipe brings back the grandchild's process id, which fork returns just to the middle
  // process. StartServiceW needs it to match the status file.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    // The middle process exits at once, so the service is adopted elsewhere and the caller never
    // has to reap it. Not being the session's leader, it also cannot gain a controlling terminal
    // by opening one.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      // The signal mask survives both fork and exec; without this, a signal blocked in the calling
      // thread would stay blocked in the service.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execv(argv[0], argv.data());
      // A failed exec is not reported through the pipe: the caller still gets a process id, and
      // StartServiceW notices when that process is gone.
      _exit(127);
    }
    ssize_t ignored = write(report[1], &grandchild, sizeof grandchild);
    (void)ignored;
    _exit(0);
  }
  // With the caller's own write end closed, the read below sees end of file if the middle process
  // dies without writing, and need not wait out its 10 seconds.
  close(report[1]);
  pid_t grandchild = -1;
  if (!ReadExactly(report[0], &grandchild, sizeof grandchild, 10000)) grandchild = -1;
  close(report[0]);
  int ignored = 0;
  // Reaps the middle process, which would otherwise remain as a zombie.
  while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
  }
  return grandchild;
}

}  // namespace

// --- The service's side -----------------------------------------------------------

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr || serviceTable[0].lpServiceProc == nullptr)
    return platform::FailWith(ERROR_INVALID_PARAMETER);
  if (serviceTable[1].lpServiceName != nullptr) {
    platform::FailUnsupported("StartServiceCtrlDispatcherW", "more than one service in a process", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::wstring name = serviceTable[0].lpServiceName;
  if (!ValidServiceName(name)) return platform::FailWith(ERROR_INVALID_NAME);
  auto dispatcher = std::make_unique<Dispatcher>();
  dispatcher->name = name;
  dispatcher->stem = FileStem(name);
  dispatcher->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  dispatcher->status.dwCurrentState = SERVICE_START_PENDING;
  if (pipe2(dispatcher->wake, O_CLOEXEC) != 0) return platform::FailWithErrno();
  {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    // One dispatcher at a time per process. A second call gets ERROR_SERVICE_ALREADY_RUNNING and
    // closes just the pipe it made itself.
    if (g_dispatcher != nullptr) {
      close(dispatcher->wake[0]);
      close(dispatcher->wake[1]);
      return platform::FailWith(ERROR_SERVICE_ALREADY_RUNNING);
    }
    g_dispatcher = dispatcher.get();
  }
  SetConsoleCtrlHandler(OnTerminationSignal, TRUE);

  // Subscribed before the service starts, so no power event of its life is
  // missed.
  PowerEvents power(*dispatcher);
  LPSERVICE_MAIN_FUNCTIONW main = serviceTable[0].lpServiceProc;
  // The service's main function gets a thread of its own because this one is needed for the loop.
  // Both values are captured by copy, and the name is copied again into a writable buffer for
  // argv.
  std::thread serviceThread([main, name] {
    std::wstring argument = name;
    LPWSTR argv[2] = {&argument[0], nullptr};
    main(1, argv);
  });
  RunLoop(*dispatcher, power);
  // The loop's end does not end the service's thread: this call returns only after the main
  // function has.
  serviceThread.join();

  SetConsoleCtrlHandler(OnTerminationSignal, FALSE);
  {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    // From here SetServiceStatus fails with ERROR_INVALID_HANDLE and a late termination signal
    // finds no dispatcher, so neither touches the pipe closed below.
    g_dispatcher = nullptr;
  }
  if (dispatcher->controlSocket >= 0) {
    close(dispatcher->controlSocket);
    unlink(ControlPath(dispatcher->stem).c_str());
  }
  // A registered service that ended without reporting it gets a final SERVICE_STOPPED record. One
  // that did report it keeps the exit codes it wrote itself.
  if (dispatcher->registered && dispatcher->status.dwCurrentState != SERVICE_STOPPED) {
    dispatcher->status.dwCurrentState = SERVICE_STOPPED;
    WriteStatusFile(dispatcher->stem, FormatStatus(getpid(), dispatcher->status));
  }
  close(dispatcher->wake[0]);
  close(dispatcher->wake[1]);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  if (serviceName == nullptr || handler == nullptr)
    return platform::FailWith(ERROR_INVALID_PARAMETER, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
  std::lock_guard<std::mutex> guard(g_dispatcherLock);
  if (g_dispatcher == nullptr || FileStem(serviceName) != g_dispatcher->stem)
    return platform::FailWith(ERROR_SERVICE_NOT_IN_EXE, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
  Dispatcher& dispatcher = *g_dispatcher;
  // The socket is listening before the status file is written below. StartServiceW takes that file
  // as the sign of success, so a ControlService call right after it already finds something to
  // connect to.
  const int socket = OpenControlSocket(dispatcher.stem);
  if (socket < 0) {
    platform::FailWithErrno();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> inner(dispatcher.lock);
    // Registering again replaces the socket and the handler; the old descriptor is closed here,
    // its file having been removed when the new socket was opened.
    if (dispatcher.controlSocket >= 0) close(dispatcher.controlSocket);
    dispatcher.controlSocket = socket;
    dispatcher.handler = handler;
    dispatcher.context = context;
    dispatcher.registered = true;
    WriteStatusFile(dispatcher.stem, FormatStatus(getpid(), dispatcher.status));
  }
  Wake(dispatcher, kWakeRegistered);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(g_dispatcher);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  if (status == nullptr) return platform::FailWith(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(g_dispatcherLock);
  // The handle is the dispatcher's address and is just compared, not followed, so one kept from an
  // earlier dispatcher run is normally refused.
  if (g_dispatcher == nullptr || handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(g_dispatcher))
    return platform::FailWith(ERROR_INVALID_HANDLE);
  Dispatcher& dispatcher = *g_dispatcher;
  {
    std::lock_guard<std::mutex> inner(dispatcher.lock);
    dispatcher.status = *status;
    if (!WriteStatusFile(dispatcher.stem, FormatStatus(getpid(), dispatcher.status))) return platform::FailWithErrno();
  }
  // Sent after the status file is written, so the final state is already on disk when the loop
  // ends and the process may exit.
  if (status->dwCurrentState == SERVICE_STOPPED) Wake(dispatcher, kWakeStopped);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// --- The manager's side ------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD) {
  if ((machineName != nullptr && machineName[0] != L'\0') || (databaseName != nullptr && databaseName[0] != L'\0')) {
    platform::FailUnsupported("OpenSCManagerW", "another machine or database", ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(new ManagerHandle);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD) {
  auto* scm = reinterpret_cast<ManagerHandle*>(manager);
  if (scm == nullptr || scm->magic != 0x53434d47) return platform::FailWith(ERROR_INVALID_HANDLE, (SC_HANDLE) nullptr);
  if (serviceName == nullptr || !ValidServiceName(serviceName))
    return platform::FailWith(ERROR_INVALID_NAME, (SC_HANDLE) nullptr);
  platform::ScopedRegKey key;
  if (!OpenServiceKey(serviceName, key)) return platform::FailWith(ERROR_SERVICE_DOES_NOT_EXIST, (SC_HANDLE) nullptr);
  // The handle keeps just the names, not the registry key; StartServiceW opens the key again and
  // so sees settings changed since. CloseServiceHandle frees it.
  auto* service = new ServiceHandle;
  service->name = serviceName;
  service->stem = FileStem(serviceName);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(service);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (ServiceHandle* service = AsService(handle)) {
    service->magic = 0;
    delete service;
    return TRUE;
  }
  auto* scm = reinterpret_cast<ManagerHandle*>(handle);
  if (scm == nullptr || scm->magic != 0x53434d47) return platform::FailWith(ERROR_INVALID_HANDLE);
  scm->magic = 0;
  delete scm;
  return TRUE;
}

// Combines the file's last word with a check that its writer still runs, and changes nothing on
// disk. A service with no readable status file, such as one never started, counts as stopped, and
// the call still succeeds.
BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
  ServiceHandle* service = AsService(handle);
  if (service == nullptr) return platform::FailWith(ERROR_INVALID_HANDLE);
  if (status == nullptr) return platform::FailWith(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS read = {};
  pid_t pid = 0;
  if (!ReadStatusFile(service->stem, pid, read)) {
    read = {};
    read.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    read.dwCurrentState = SERVICE_STOPPED;
  } else if (read.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(pid)) {
    // The process ended without reporting a stop. For "1234 16 4 5 0 0 0 0" with process 1234
    // gone, the caller sees SERVICE_STOPPED, no accepted controls and ERROR_PROCESS_ABORTED in
    // place of the recorded 4, 5 and 0.
    read.dwCurrentState = SERVICE_STOPPED;
    read.dwControlsAccepted = 0;
    read.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    read.dwCheckPoint = 0;
    read.dwWaitHint = 0;
  }
  *status = read;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE handle, DWORD argc, LPCWSTR*) {
  ServiceHandle* service = AsService(handle);
  if (service == nullptr) return platform::FailWith(ERROR_INVALID_HANDLE);
  if (argc != 0) {
    platform::FailUnsupported("StartServiceW", "start parameters", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (geteuid() != 0) return platform::FailWith(ERROR_ACCESS_DENIED);
  SERVICE_STATUS current = {};
  if (QueryServiceStatus(handle, &current) && current.dwCurrentState != SERVICE_STOPPED)
    return platform::FailWith(ERROR_SERVICE_ALREADY_RUNNING);
  platform::ScopedRegKey key;
  if (!OpenServiceKey(service->name, key)) return platform::FailWith(ERROR_SERVICE_DOES_NOT_EXIST);
  // A missing Start value counts as a service started on demand, so just an explicit
  // SERVICE_DISABLED blocks the start.
  if (ReadDwordValue(key.Get(), L"Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
    return platform::FailWith(ERROR_SERVICE_DISABLED);
  std::wstring imagePath;
  std::vector<std::string> words;
  if (!ReadStringValue(key.Get(), L"ImagePath", imagePath) || !ImageCommand(imagePath, words))
    return platform::FailWith(ERROR_PATH_NOT_FOUND);
  if (access(words[0].c_str(), X_OK) != 0) return platform::FailWith(ERROR_FILE_NOT_FOUND);
  const pid_t pid = SpawnDetached(words);
  if (pid <= 0) return platform::FailWithErrno();
  // Started once the new process's dispatcher has registered its handler.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    SERVICE_STATUS status = {};
    pid_t reported = 0;
    // Comparing the process id rules out a file left by an earlier run. A match means the handler
    // is registered, not that the service is running: the state may still be
    // SERVICE_START_PENDING.
    if (ReadStatusFile(service->stem, reported, status) && reported == pid) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // Ends the wait early when the program has exited, for instance after a failed exec; the
    // caller gets the same ERROR_SERVICE_REQUEST_TIMEOUT as after the full 30 seconds.
    if (!ProcessAlive(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return platform::FailWith(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// Sends one code over the service's socket and waits for ServeControl's answer. The caller's
// status is filled when the service is already stopped and when a full reply arrives, even if that
// reply carries an error; on the other failures it is left as it was.
BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
  ServiceHandle* service = AsService(handle);
  if (service == nullptr) return platform::FailWith(ERROR_INVALID_HANDLE);
  if (status == nullptr) return platform::FailWith(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS current = {};
  QueryServiceStatus(handle, &current);
  if (current.dwCurrentState == SERVICE_STOPPED) {
    *status = current;
    return platform::FailWith(ERROR_SERVICE_NOT_ACTIVE);
  }
  bool fits = false;
  const sockaddr_un address = SocketAddress(ControlPath(service->stem), fits);
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fits || !fd.Valid()) return platform::FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return platform::FailWith(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
  if (!platform::WriteAll(fd.Get(), reinterpret_cast<const char*>(&control), sizeof control))
    return platform::FailWith(ERROR_SERVICE_NOT_ACTIVE);
  char reply[sizeof(DWORD) + sizeof(SERVICE_STATUS)];
  if (!ReadExactly(fd.Get(), reply, sizeof reply, kControlWaitMs)) return platform::FailWith(ERROR_SERVICE_REQUEST_TIMEOUT);
  DWORD result = 0;
  std::memcpy(&result, reply, sizeof result);
  std::memcpy(status, reply + sizeof result, sizeof *status);
  if (result != NO_ERROR) return platform::FailWith(result);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
