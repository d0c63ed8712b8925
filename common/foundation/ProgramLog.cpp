#include "common/foundation/ProgramLog.h"

#include "common/foundation/FoundationLogTexts.h"
#include "common/foundation/LineReader.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/ProgramFileName.h"
#include "common/foundation/ThreadLogNull.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_shared.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/system.h"

#include <wx/datetime.h>
#include <wx/stream.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultLogLevel = 3;
constexpr int kDataDirectoryWaits = 30;
constexpr DWORD kDataDirectoryWaitMilliseconds = 1000;

// The tail lock: a first attempt and this many retries, 10 ms apart.
constexpr DWORD kRetryMilliseconds = 10;
constexpr int kTailLockRetries = 1000;
// How long a writer waits, in those steps, while the log is being trimmed.
constexpr int kRotationWaitSteps = 60000;
// A byte far beyond any log's end: only the trimming's lock of the whole
// file covers it, so a writer that can't lock it knows a trimming is on.
constexpr uint64_t kRotationProbeOffset = 1ull << 62;

// The trimming.
constexpr int kWholeFileLockAttempts = 100;
constexpr int64_t kRotateKeepBytes = 26214400;
constexpr time_t kRotateKeepSeconds = 14 * 24 * 60 * 60;
constexpr DWORD kCopyBlockBytes = 65536;
constexpr size_t kTimeStampLength = 18;
constexpr size_t kMaxTimeStampCharacters = 256;

// The crash handler's error mode: no critical-error, fault, alignment or
// open-file boxes.
constexpr UINT kCrashErrorMode =
    SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOALIGNMENTFAULTEXCEPT | SEM_NOOPENFILEERRORBOX;
// How long the crash handler waits for the file target before it leaves
// its lines out: the crashing thread may be the one that holds it.
constexpr int kCrashLogAttempts = 200;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Time stamps are made and read in the C locale, whatever the process's:
// every program's lines must read back in the service.
wxString FormatLogTimeStamp(const wxString& format, time_t time);
bool ParseLogTimeStamp(const char* line, size_t length, time_t& time);

// The file target that InitLogging or RotateLog made active; null while
// there is none. Cleared by the target's destructor.
std::atomic<wxLogWin32*> g_fileTarget{nullptr};

// Targets taken out of service: another thread may still be inside one, so
// they are kept, never deleted, for the life of the process.
std::mutex g_retiredLock;
std::vector<wxLog*>* g_retired = new std::vector<wxLog*>;

void Retire(wxLog* target) {
  if (!target) return;
  std::lock_guard<std::mutex> guard(g_retiredLock);
  g_retired->push_back(target);
}

// Set while the thread writes a line, so that a layer diagnostic raised by
// the writing itself goes to standard error instead of back into the log.
thread_local bool t_writingLine = false;

class WritingLine {
 public:
  WritingLine() : m_outer(t_writingLine) { t_writingLine = true; }
  ~WritingLine() { t_writingLine = m_outer; }

 private:
  bool m_outer;
};

void LogDiagnostic(const char* line) {
  if (t_writingLine) {
    std::fprintf(stderr, "platform: %s\n", line);
    return;
  }
  wxLogError("%s", wxString::FromUTF8(line));
}

OVERLAPPED OverlappedAt(uint64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

bool TryLockRange(HANDLE file, uint64_t offset, uint64_t count) {
  OVERLAPPED overlapped = OverlappedAt(offset);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(count),
                    static_cast<DWORD>(count >> 32), &overlapped) != FALSE;
}

void UnlockRange(HANDLE file, uint64_t offset, uint64_t count) {
  OVERLAPPED overlapped = OverlappedAt(offset);
  UnlockFileEx(file, 0, static_cast<DWORD>(count), static_cast<DWORD>(count >> 32), &overlapped);
}

// Whether another handle holds the whole file, as the trimming does.
bool IsLogBeingTrimmed(HANDLE file) {
  if (TryLockRange(file, kRotationProbeOffset, 1)) {
    UnlockRange(file, kRotationProbeOffset, 1);
    return false;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION;
}

bool WriteAllBytes(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kCopyBlockBytes));
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

// A framework input stream over a file handle, from its current position.
class HandleInputStream : public wxInputStream {
 public:
  explicit HandleInputStream(HANDLE file) : m_file(file) {}
  // Every byte read so far.
  uint64_t BytesDelivered() const { return m_delivered; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(m_file, buffer, wanted, &got, nullptr)) {
      m_lasterror = wxSTREAM_READ_ERROR;
      return 0;
    }
    if (got == 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    m_delivered += got;
    return got;
  }

 private:
  HANDLE m_file;
  uint64_t m_delivered = 0;
};

bool LockWholeFile(HANDLE file) {
  for (int attempt = 0; attempt < kWholeFileLockAttempts; ++attempt) {
    if (attempt > 0) Sleep(kRetryMilliseconds);
    if (TryLockRange(file, 0, UINT64_MAX)) return true;
  }
  return false;
}

// Copies the lines of the log to keep into the temporary file, with the
// endings they had. False (last error set) when reading or writing failed:
// the log must then stay as it is.
bool CopyRecentLines(HANDLE log, HANDLE temporary, time_t cutoff) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(log, &size)) return false;
  LARGE_INTEGER start = {};
  const bool cutAtStart = size.QuadPart > kRotateKeepBytes;
  if (cutAtStart) start.QuadPart = size.QuadPart - kRotateKeepBytes;
  if (!SetFilePointerEx(log, start, nullptr, FILE_BEGIN)) return false;

  HandleInputStream stream(log);
  LineReader reader(stream, '\n', true, true);
  bool skipFirst = cutAtStart;  // starting inside the file: its first line is a part of one
  bool copying = false;         // undated lines at the start go with the old ones
  uint64_t consumed = 0;
  std::string pending;
  char* end = nullptr;
  bool hadCR = false;
  while (char* line = reader.ReadLine(&end, &hadCR)) {
    const size_t length = static_cast<size_t>(end - line);
    // A line came with its delimiter unless it ends the input there.
    const uint64_t withEnding = consumed + length + (hadCR ? 1 : 0) + 1;
    const bool terminated = withEnding <= stream.BytesDelivered();
    consumed = terminated ? withEnding : consumed + length;
    if (skipFirst) {
      skipFirst = false;
      continue;
    }
    time_t when = 0;
    if (ParseLogTimeStamp(line, length, when)) copying = when >= cutoff;
    if (!copying) continue;
    pending.append(line, length);
    if (terminated) pending.append(hadCR ? "\r\n" : "\n");
    if (pending.size() >= kCopyBlockBytes) {
      if (!WriteAllBytes(temporary, pending.data(), pending.size())) return false;
      pending.clear();
    }
  }
  if (reader.HadReadError() || reader.IsLineTooLong()) {
    SetLastError(reader.IsLineTooLong() ? ERROR_INVALID_DATA : ERROR_READ_FAULT);
    return false;
  }
  return WriteAllBytes(temporary, pending.data(), pending.size());
}

// Replaces the log's contents by the temporary file's.
bool CopyBack(HANDLE temporary, HANDLE log) {
  const LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(log, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(log) ||
      !SetFilePointerEx(temporary, zero, nullptr, FILE_BEGIN))
    return false;
  std::vector<char> block(kCopyBlockBytes);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(temporary, block.data(), kCopyBlockBytes, &got, nullptr)) return false;
    if (got == 0) break;
    if (!WriteAllBytes(log, block.data(), got)) return false;
  }
  return FlushFileBuffers(log) != FALSE;
}

// Makes a new file target on the handle the active target, with a new
// filter in front of it. The targets it replaces are kept, not deleted.
void InstallTargets(HANDLE file) {
  auto target = std::make_unique<wxLogWin32>(file);
  g_fileTarget.store(target.get());
  Retire(wxLog::SetActiveTarget(target.release()));
  // The filter puts itself in front of the file target; the framework
  // deletes the active target when the program ends.
  std::make_unique<wxLogNullThreadLogSink>().release();
}

wxString EscapedForFormat(const wxString& text) {
  wxString escaped = text;
  escaped.Replace("%", "%%");
  return escaped;
}

int TwoDigits(const char* text) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

int MonthOf(const char* text) {
  for (int month = 0; month < 12; ++month) {
    const char* name = kMonths[month];
    bool same = true;
    for (int i = 0; i < 3 && same; ++i) same = (text[i] | 0x20) == (name[i] | 0x20);
    if (same) return month;
  }
  return -1;
}

// --- The crash handler's state --------------------------------------------------

struct CrashState {
  wxString dumpPath;
  bool showMessage = false;
  MINIDUMP_TYPE dumpType = MiniDumpNormal;
  wxString message;
  std::unique_ptr<OwnerOnlySecurity> security;  // made beforehand: a crash is no time to ask for tokens
  CRITICAL_SECTION lock;                         // entered by the first crashing thread, never left
};

CrashState& Crash() {
  static CrashState* state = [] {
    auto* made = new CrashState;
    InitializeCriticalSection(&made->lock);
    return made;
  }();
  return *state;
}

// An error line from the crash handler, written by the file target directly:
// the crashing thread may be one whose messages the framework would keep
// for a main thread that never gets to them.
void LogCrashError(const wxString& text) {
  wxLogWin32* target = g_fileTarget.load();
  if (!target || !target->TryLogError(text)) wxLogError("%s", text);
}

}  // namespace

// ---------------------------------------------------------------------------
// The file target

wxLogWin32::wxLogWin32(HANDLE file) : m_file(file) {}

wxLogWin32::~wxLogWin32() {
  wxLogWin32* self = this;
  g_fileTarget.compare_exchange_strong(self, nullptr);
  if (m_file != INVALID_HANDLE_VALUE && m_file != nullptr) CloseHandle(m_file);
}

void wxLogWin32::ReplaceFile(HANDLE file) {
  HANDLE old;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    old = m_file;
    m_file = file;
  }
  if (old != INVALID_HANDLE_VALUE && old != nullptr) CloseHandle(old);
}

void wxLogWin32::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  if (level > wxLog::GetLogLevel()) return;
  const time_t time = info.timestampMS != 0 ? static_cast<time_t>(info.timestampMS / 1000) : std::time(nullptr);
  switch (level) {
    case wxLOG_FatalError:
      DoLogString("Fatal error: " + msg, time);
      DoLogString("Program aborted.", time);
      break;
    case wxLOG_Error: DoLogString("Error: " + msg, time); break;
    case wxLOG_Warning: DoLogString("Warning: " + msg, time); break;
    case wxLOG_Info:
      if (wxLog::GetVerbose()) DoLogString(msg, time);
      break;
    case wxLOG_Debug:
    case wxLOG_Trace: break;
    default: DoLogString(msg, time); break;
  }
}

void wxLogWin32::DoLogString(const wxString& text, time_t time) {
  std::unique_lock<std::mutex> guard(m_lock);
  WriteLine(text, time);
}

bool wxLogWin32::TryLogError(const wxString& text) {
  std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
  for (int attempt = 1; !guard.owns_lock() && attempt < kCrashLogAttempts; ++attempt) {
    Sleep(kRetryMilliseconds);
    guard.try_lock();
  }
  if (!guard.owns_lock()) return false;
  WriteLine("Error: " + text, std::time(nullptr));
  return true;
}

// Must hold m_lock: one line at a time goes through the handle, whose file
// position is shared by every thread.
void wxLogWin32::WriteLine(const wxString& text, time_t time) {
  const wxString& format = wxLog::GetTimestamp();
  wxString line = format.empty() ? wxString() : FormatLogTimeStamp(format, time) + ": ";
  line << text << "\r\n";
  const wxScopedCharBuffer bytes = line.utf8_str();
  const DWORD count = static_cast<DWORD>(bytes.length());
  if (count == 0 || m_file == INVALID_HANDLE_VALUE) return;
  WritingLine writing;
  int64_t offset = 0;
  const bool locked = LockLogTail(m_file, count, &offset);
  DWORD written = 0;
  WriteFile(m_file, bytes.data(), count, &written, nullptr);
  if (locked) UnlockRange(m_file, static_cast<uint64_t>(offset), count);
  FlushFileBuffers(m_file);
}

// ---------------------------------------------------------------------------
// Time stamps

namespace {

// The stamp for the format; only %d, %b, %Y, %H, %M, %S and %% are known,
// any other text is copied. At most 256 characters, as the framework's
// buffer holds.
wxString FormatLogTimeStamp(const wxString& format, time_t time) {
  const wxDateTime::Tm tm = wxDateTime(time).GetTm();
  wxString stamp;
  for (size_t i = 0; i < format.length(); ++i) {
    const wxUniChar c = format[i];
    if (c != '%' || i + 1 == format.length()) {
      stamp << c;
      continue;
    }
    const wxUniChar conversion = format[++i];
    switch (static_cast<char>(conversion.GetValue())) {
      case 'd': stamp << wxString::Format("%02d", static_cast<int>(tm.mday)); break;
      case 'b': stamp << kMonths[static_cast<int>(tm.mon)]; break;
      case 'Y': stamp << wxString::Format("%04d", tm.year); break;
      case 'H': stamp << wxString::Format("%02d", static_cast<int>(tm.hour)); break;
      case 'M': stamp << wxString::Format("%02d", static_cast<int>(tm.min)); break;
      case 'S': stamp << wxString::Format("%02d", static_cast<int>(tm.sec)); break;
      case '%': stamp << '%'; break;
      default: stamp << '%' << conversion; break;
    }
  }
  if (stamp.length() > kMaxTimeStampCharacters) stamp.Truncate(kMaxTimeStampCharacters);
  return stamp;
}

// Whether the line begins with "%d%b%Y %H:%M:%S" ("13Mar2024 09:05:01"),
// and the local time it stands for.
bool ParseLogTimeStamp(const char* line, size_t length, time_t& time) {
  if (length < kTimeStampLength || line[9] != ' ' || line[12] != ':' || line[15] != ':') return false;
  const int day = TwoDigits(line);
  const int month = MonthOf(line + 2);
  const int century = TwoDigits(line + 5);
  const int years = TwoDigits(line + 7);
  const int hour = TwoDigits(line + 10);
  const int minute = TwoDigits(line + 13);
  const int second = TwoDigits(line + 16);
  if (day < 1 || month < 0 || century < 0 || years < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return false;
  const int year = century * 100 + years;
  const auto monthValue = static_cast<wxDateTime::Month>(month);
  if (day > wxDateTime::GetNumberOfDays(monthValue, year)) return false;
  const wxDateTime when(static_cast<wxDateTime::wxDateTime_t>(day), monthValue, year,
                        static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
                        static_cast<wxDateTime::wxDateTime_t>(std::min(second, 59)));
  if (!when.IsValid()) return false;
  time = when.GetTicks();
  return true;
}

// Opens the program log, made first when it is missing. Its lines name the
// files the service backs up, so it is no file for every local user: the
// owner and the group read and write it (every program of the group
// appends its lines) and nobody else may use it; a log an older version
// left open to all loses that here, where this process's user owns it.
// INVALID_HANDLE_VALUE with `error` when it can't be opened.
HANDLE OpenLogFile(const wxString& path, DWORD access, DWORD& error) {
  if (GetFileAttributesW(path.wc_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD made = platform::CreateSharedFile(path.wc_str(), platform::GroupAccess::kReadWrite);
    if (made != ERROR_SUCCESS && made != ERROR_FILE_EXISTS) {
      error = made;
      return INVALID_HANDLE_VALUE;
    }
  }
  platform::CloseToOtherUsers(path.wc_str());
  const HANDLE file = CreateFileW(path.wc_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return file;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, locking and trimming

bool InitLogging(const ProgramLogSource& source) {
  wxLog::EnableLogging(false);
  wxString directory = source.dataDirectory();
  for (int wait = 0; directory.empty() && wait < kDataDirectoryWaits; ++wait) {
    Sleep(kDataDirectoryWaitMilliseconds);
    directory = source.dataDirectory();
  }
  if (directory.empty()) {
    wxLog::EnableLogging(true);
    return false;
  }

  // The folder of the log and of the service's databases: other users lose
  // every permission on one an older version left open to them (where this
  // process's user owns it), and so can reach none of its files, whatever
  // their own modes. The group keeps what it has.
  platform::CloseToOtherUsers(directory.wc_str());
  const wxString path = source.logPath();
  DWORD error = ERROR_SUCCESS;
  HANDLE file = OpenLogFile(path, GENERIC_WRITE, error);
  wxLog::EnableLogging(true);
  if (file == INVALID_HANDLE_VALUE) {
    wxLogError(foundation_text::kUnableToOpenLog, path, static_cast<int>(error));
    std::make_unique<wxLogNullThreadLogSink>().release();
  } else {
    InstallTargets(file);
    // The layer's own reports go into the log from now on.
    platform::SetDiagnosticSink(&LogDiagnostic);
  }

  wxLog::SetLogLevel(kDefaultLogLevel);
  wxLog::SetTimestamp(foundation_text::kTimeStampFormat + EscapedForFormat(GetProgramFileName()));
  const int32_t level = source.logLevel(kDefaultLogLevel);
  if (level != kDefaultLogLevel) {
    wxLogMessage(foundation_text::kChangingLogLevel, static_cast<int>(level));
    wxLog::SetLogLevel(static_cast<wxLogLevel>(level));
  }
  wxLog::SetVerbose(true);
  return true;
}

bool LockLogTail(HANDLE file, DWORD count, int64_t* offset) {
  if (count == 0) return false;
  int retries = 0;
  int trimmingWaits = 0;
  for (;;) {
    const LARGE_INTEGER zero = {};
    LARGE_INTEGER end = {};
    if (!SetFilePointerEx(file, zero, &end, FILE_END)) return false;
    if (TryLockRange(file, static_cast<uint64_t>(end.QuadPart), count)) {
      // Another writer may have appended, or a trimming cut the file, between
      // finding the end and taking the lock: the range must be the end still.
      LARGE_INTEGER size = {};
      if (GetFileSizeEx(file, &size) && size.QuadPart == end.QuadPart) {
        if (offset) *offset = end.QuadPart;
        return true;
      }
      UnlockRange(file, static_cast<uint64_t>(end.QuadPart), count);
      if (++retries > kTailLockRetries) return false;
      continue;
    }
    // While the log is trimmed, lines written now would land in front of
    // the cut and be lost: wait for the trimming instead.
    if (IsLogBeingTrimmed(file)) {
      if (++trimmingWaits > kRotationWaitSteps) return false;
    } else if (++retries > kTailLockRetries) {
      return false;
    }
    Sleep(kRetryMilliseconds);
  }
}

void RotateLog(const wxString& path) {
  DWORD error = ERROR_SUCCESS;
  platform::ScopedHandle log(OpenLogFile(path, GENERIC_READ | GENERIC_WRITE, error));
  if (!log.Valid()) {
    wxLogError(foundation_text::kUnableToOpenRotate, static_cast<int>(error));
    return;
  }
  // The lines kept pass through this file: it is made anew, the service's
  // alone, never by reusing an old one or a link put at its name.
  const wxString temporaryPath = path + ".1";
  DeleteFileW(temporaryPath.wc_str());
  OwnerOnlySecurity ownerOnly(GENERIC_READ | GENERIC_WRITE);
  platform::ScopedHandle temporary(CreateFileW(temporaryPath.wc_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                               ownerOnly.Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!temporary.Valid()) {
    wxLogError(foundation_text::kUnableToOpenTemporary, static_cast<int>(GetLastError()));
    return;
  }
  const time_t cutoff = std::time(nullptr) - kRotateKeepSeconds;

  // Nothing may be logged while the whole file is locked: this process's
  // own lines would wait for the lock too.
  const bool locked = LockWholeFile(log.Get());
  const bool copied = CopyRecentLines(log.Get(), temporary.Get(), cutoff);
  const DWORD readError = copied ? ERROR_SUCCESS : GetLastError();
  const bool replaced = copied && CopyBack(temporary.Get(), log.Get());
  const DWORD writeError = replaced || !copied ? ERROR_SUCCESS : GetLastError();
  if (locked) UnlockRange(log.Get(), 0, UINT64_MAX);
  // Closed before the temporary file is deleted or left for the person.
  temporary.Reset();

  if (!copied) {
    // The log is as it was.
    DeleteFileW(temporaryPath.wc_str());
    wxLogError(foundation_text::kUnableToReadRotate, static_cast<int>(readError));
    return;
  }
  if (!replaced) {
    // The lines kept are still in the temporary file.
    wxLogError(foundation_text::kUnableToWriteRotated, static_cast<int>(writeError));
    return;
  }
  DeleteFileW(temporaryPath.wc_str());

  // The file target moves to the handle just used; when there is none (the
  // log could not be opened at the start), targets are made now.
  if (wxLogWin32* target = g_fileTarget.load())
    target->ReplaceFile(log.Release());
  else
    InstallTargets(log.Release());
}

// ---------------------------------------------------------------------------
// Crash reports

void InstallCrashHandler(const wxString& dumpPath, bool showMessage, int32_t dumpType) {
  CrashState& crash = Crash();
  crash.dumpPath = dumpPath;
  crash.showMessage = showMessage;
  crash.dumpType = static_cast<MINIDUMP_TYPE>(dumpType);
  const auto text = [](UINT id) {
    const wchar_t* found = GetOemString(id);
    return wxString(found ? found : L"");
  };
  crash.message = FormatOemString(kOemCrashReportMessage, text(kOemProductName), dumpPath,
                                  FormatOemString(kOemWebAddress, wxString()), text(kOemProductNameInMessages));
  crash.security = std::make_unique<OwnerOnlySecurity>(GENERIC_READ | GENERIC_WRITE);
  SetUnhandledExceptionFilter(&WriteCrashDump);
}

wxString GetCrashMessage() { return Crash().message; }

LONG WriteCrashDump(EXCEPTION_POINTERS* exceptionInfo) {
  if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
  CrashState& crash = Crash();
  EnterCriticalSection(&crash.lock);
  SetUnhandledExceptionFilter(&BlockCrashingThread);
  // The other threads go on running: the report asks each of them for its
  // stack, and a thread that crashes meanwhile is held where it faulted.

  // The report shows the process's memory, so it is made new, exclusively
  // and for the user alone, never by reusing an old file or a link there.
  const std::wstring path = crash.dumpPath.ToStdWstring();
  LPSECURITY_ATTRIBUTES ownerOnly = crash.security ? crash.security->Get() : nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (ownerOnly) {
    DeleteFileW(path.c_str());
    file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, ownerOnly, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    LogCrashError(
        wxString::Format(foundation_text::kDumpCreateFailed, crash.dumpPath, static_cast<int>(GetLastError())));
  } else {
    MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), exceptionInfo, FALSE};
    const bool saved = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, crash.dumpType,
                                         &exception, nullptr, nullptr) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (saved)
      LogCrashError(wxString::Format(foundation_text::kDumpSaved, crash.dumpPath));
    else
      LogCrashError(wxString::Format(foundation_text::kDumpFailed, crash.dumpPath, static_cast<unsigned>(error)));
  }
  // The message for the user (crash.message) has no desktop to appear on
  // from here; it stays made for a program that can show it.
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG BlockCrashingThread(EXCEPTION_POINTERS*) {
  SetErrorMode(kCrashErrorMode);
  EnterCriticalSection(&Crash().lock);
  return EXCEPTION_CONTINUE_SEARCH;
}
