// The control device: its open rule and its five requests.
#include "filter/ControlDevice.h"

#include "filter/DebugTrace.h"
#include "filter/DriverLogRecord.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterResults.h"
#include "filter/FilterRuleTable.h"
#include "filter/ServiceKey.h"
#include "filter/WideText.h"

#include "platform/errors.h"
#include "platform/filter_device.h"
#include "platform/filter_device_server.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr NTSTATUS kStatusDeviceAlreadyAttached = static_cast<NTSTATUS>(0xC0000038);
constexpr ULONG kVersionShort = 0x00050001u;
constexpr ULONG kVersionLow = 0x00000002u;
constexpr ULONG kVersionHigh = 0x0001000Fu;

std::unique_ptr<platform::filterdevice::FilterDeviceServer> controlDevice;
void (*beforeRotationHook)() = nullptr;
void (*rotationHook)() = nullptr;
void (*filterTableHook)() = nullptr;

void PutU32(PVOID buffer, size_t at, ULONG value) { std::memcpy(static_cast<unsigned char*>(buffer) + at, &value, 4); }

// The input's bytes as UTF-16 characters up to its length or a zero
// character; a name longer than a kept name's buffer leaves it empty.
void InputName(PVOID input, ULONG inputLength, FixedUnicodeString<kFileNameBytes>& name) {
  const size_t characters = inputLength / sizeof(KWCHAR);
  const auto* text = static_cast<const unsigned char*>(input);
  size_t length = 0;
  while (length < characters) {
    KWCHAR c;
    std::memcpy(&c, text + length * sizeof(KWCHAR), sizeof c);
    if (c == 0) break;
    ++length;
  }
  if (length * sizeof(KWCHAR) > kFileNameBytes) return;
  std::memcpy(name.buffer, text, length * sizeof(KWCHAR));
  name.string.Length = static_cast<USHORT>(length * sizeof(KWCHAR));
}

std::u16string TextOf(PCUNICODE_STRING string) {
  return std::u16string(string->Buffer, string->Length / sizeof(KWCHAR));
}

std::u16string ServiceKey() { return TextOf(&QVRDriver().serviceKeyPath); }

// The folders, as Linux resolves them, that the log and the rule files may
// be named in. The monitor runs as root and creates and appends to the log
// it is given: a name anywhere else is refused.
std::mutex fileFoldersLock;
std::vector<std::string> fileFolders;

constexpr char16_t kNtPrefix[] = u"\\??\\";

// The Windows path an NT name ("\??\X:\...") stands for; empty for any
// other form.
std::wstring WindowsPathOfNtName(const std::u16string& name) {
  const std::u16string prefix = kNtPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::wstring();
  return wide_text::WideOf(name.data() + prefix.size(), name.size() - prefix.size());
}

// The resolved folder of a file's Windows path (the part before its last
// backslash); empty when it can't be resolved.
std::string ResolvedFolderOfFile(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 == path.size()) return std::string();
  std::wstring folder = path.substr(0, slash);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  std::string resolved;
  return platform::RealLinuxPath(folder, resolved) ? resolved : std::string();
}

// Whether the name is one the control requests may set: an NT name of a
// file directly in one of the allowed folders. The file itself is opened
// without following a link, so a link put there leads nowhere.
NTSTATUS CheckFileFolder(PCUNICODE_STRING name) {
  const std::wstring path = WindowsPathOfNtName(TextOf(name));
  const std::string folder = path.empty() ? std::string() : ResolvedFolderOfFile(path);
  std::lock_guard<std::mutex> guard(fileFoldersLock);
  if (!folder.empty() && std::find(fileFolders.begin(), fileFolders.end(), folder) != fileFolders.end())
    return STATUS_SUCCESS;
  QVRTrace(kTraceParameters, "QVRFilter: %wZ is outside the folders of the monitor's files\n", name);
  return STATUS_ACCESS_DENIED;
}

// Copies a kept name and a terminating zero when they fit; their size in
// bytes, or 0 when they do not.
ULONG CopyNameOut(PCUNICODE_STRING name, PVOID output, ULONG outputLength) {
  const ULONG bytes = name->Length + sizeof(KWCHAR);
  if (output == nullptr || outputLength < bytes) return 0;
  std::memcpy(output, name->Buffer, name->Length);
  std::memset(static_cast<unsigned char*>(output) + name->Length, 0, sizeof(KWCHAR));
  return bytes;
}

NTSTATUS GetVersion(PVOID output, ULONG outputLength, ULONG_PTR* information) {
  if (output == nullptr || outputLength < 4) return STATUS_INVALID_PARAMETER;
  if (outputLength < 8) {
    PutU32(output, 0, kVersionShort);
    *information = 4;
    return STATUS_SUCCESS;
  }
  PutU32(output, 0, kVersionLow);
  PutU32(output, 4, kVersionHigh);
  *information = 8;
  return STATUS_SUCCESS;
}

NTSTATUS GetStatus(PVOID output, ULONG outputLength, ULONG_PTR* information) {
  if (output == nullptr || outputLength < 4) return STATUS_INVALID_PARAMETER;
  // "Nothing written" lets the service skip the rotation, and with it the
  // taking in of what the kernel holds: a change made before the query
  // would then wait for the next pass. It is taken in first, as a rotation
  // does.
  if (outputLength >= 8 && beforeRotationHook != nullptr) beforeRotationHook();
  FilterDriverState& driver = QVRDriver();
  KIRQL oldIrql;
  KeAcquireSpinLock(&driver.errorLock, &oldIrql);
  const ULONG code = driver.lastErrorCode;
  if (outputLength < 8) {
    KeReleaseSpinLock(&driver.errorLock, oldIrql);
    PutU32(output, 0, code);
    *information = 4;
  } else {
    NTSTATUS status;
    QVRGetLastStatusAndUnlock(&status, oldIrql);
    PutU32(output, 0, code);
    PutU32(output, 4, static_cast<ULONG>(status));
    *information = 8;
  }
  SpinLockGuard guard(driver.errorLock);
  driver.lastErrorCode = 0;
  driver.lastErrorStatus = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS RotateLog(PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* information) {
  if (input == nullptr || inputLength == 0) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  FilterDriverState& driver = QVRDriver();
  FixedUnicodeString<kFileNameBytes> newName;
  InputName(input, inputLength, newName);
  {
    KernelMutexGuard guard(driver.logFileNameMutex);
    if (RtlCompareUnicodeString(&newName.string, &driver.logFileName.string, TRUE) == 0)
      return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS valid = CheckFileFolder(&newName.string);
  if (NT_SUCCESS(valid)) valid = QVRValidLogFile(&newName.string);
  if (!NT_SUCCESS(valid)) {
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultRotationLogFileError, valid);
    return STATUS_INVALID_PARAMETER;
  }
  // Every change made so far goes into the old file: those the kernel still
  // holds first become records, then every record queued is written.
  if (beforeRotationHook != nullptr) beforeRotationHook();
  QVRTrace(kTraceFlushes, "QVRFilter: Flushing log due to RotateLog IOCTL\n");
  QVRRequestPass(true);

  NTSTATUS status = STATUS_SUCCESS;
  {
    KernelMutexGuard guard(driver.logFileNameMutex);
    const NTSTATUS written = WriteServiceKeyString(ServiceKey(), u"LogFile", TextOf(&newName.string));
    if (!NT_SUCCESS(written)) {
      QVRSetError(filter_result::kResultServiceKeyError, written);
      return STATUS_INVALID_PARAMETER;
    }
    if (output != nullptr) {
      *information = CopyNameOut(&driver.logFileName.string, output, outputLength);
      if (*information == 0) status = STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyUnicodeString(&driver.logFileName.string, &newName.string);
    driver.logOpened = false;
  }
  // A pass that opened the old file before the switch may still be
  // appending to it; once a pass that began after the switch has ended,
  // none holds it, and the old file is complete for the service.
  QVRRequestPass(true);
  if (rotationHook != nullptr) rotationHook();
  return status;
}

NTSTATUS SetRuleFile(RuleTableKind kind, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                     ULONG_PTR* information) {
  if (output == nullptr || input == nullptr || inputLength == 0) return STATUS_INVALID_PARAMETER;
  FilterDriverState& driver = QVRDriver();
  FixedUnicodeString<kFileNameBytes>& kept = kind == kFilterTable ? driver.filterFileName : driver.blacklistFileName;
  if (outputLength < kept.string.Length + sizeof(KWCHAR)) return STATUS_BUFFER_TOO_SMALL;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  // The input is read before the output is written: they may share one
  // buffer.
  FixedUnicodeString<kFileNameBytes> newName;
  InputName(input, inputLength, newName);
  *information = CopyNameOut(&kept.string, output, outputLength);

  const NTSTATUS allowed = CheckFileFolder(&newName.string);
  if (!NT_SUCCESS(allowed)) return allowed;
  FilterRuleTable* table = nullptr;
  const NTSTATUS loaded = QVRLoadFilterRules(&newName.string, &table);
  if (!NT_SUCCESS(loaded)) return loaded;
  // The name and the service-key value change only with the table, so that
  // a restart never loads a file that was refused.
  RtlCopyUnicodeString(&kept.string, &newName.string);
  const NTSTATUS written = WriteServiceKeyString(
      ServiceKey(), kind == kFilterTable ? u"FilterFile" : u"BlacklistFile", TextOf(&newName.string));
  if (!NT_SUCCESS(written)) QVRSetError(filter_result::kResultServiceKeyError, written);
  QVRInstallRuleTable(kind, table);
  if (kind == kFilterTable && filterTableHook != nullptr) filterTableHook();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS QVRCreate() {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.controlOpenLock);
  if (driver.controlDeviceFree != 1) return kStatusDeviceAlreadyAttached;
  driver.controlDeviceFree = 0;
  return STATUS_SUCCESS;
}

void QVRClose() {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.controlOpenLock);
  driver.controlDeviceFree = 1;
}

NTSTATUS QVRDeviceControl(PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                          ULONG controlCode, PIO_STATUS_BLOCK ioStatus) {
  FilterDriverState& driver = QVRDriver();
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_SUCCESS;
  {
    KernelMutexGuard serving(driver.controlRequestMutex);
    switch (controlCode) {
      case IOCTL_FILTER_GET_VERSION:
        status = GetVersion(outputBuffer, outputLength, &information);
        break;
      case IOCTL_FILTER_SET_LOG_FILE:
        status = RotateLog(inputBuffer, inputLength, outputBuffer, outputLength, &information);
        break;
      case IOCTL_FILTER_GET_STATUS:
        status = GetStatus(outputBuffer, outputLength, &information);
        break;
      case IOCTL_FILTER_SET_FILTER_FILE:
        status = SetRuleFile(kFilterTable, inputBuffer, inputLength, outputBuffer, outputLength, &information);
        break;
      case IOCTL_FILTER_SET_BLACKLIST_FILE:
        status = SetRuleFile(kBlacklistTable, inputBuffer, inputLength, outputBuffer, outputLength, &information);
        break;
      default:
        break;
    }
  }
  if (ioStatus != nullptr) {
    ioStatus->Status = status;
    ioStatus->Information = information;
  }
  return status;
}

NTSTATUS QVRValidLogFile(PCUNICODE_STRING name) {
  if (name == nullptr || name->Length == 0) return STATUS_INVALID_PARAMETER;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  const NTSTATUS status =
      ZwCreateFile(&handle, FILE_APPEND_DATA, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    QVRTrace(kTraceParameters, "QVRFilter!QVRValidLogFile: the log file %wZ can't be opened (%08x)\n", name,
             static_cast<ULONG>(status));
    return status;
  }
  ZwClose(handle);
  return STATUS_SUCCESS;
}

NTSTATUS QVRCreateControlDevice(const std::u16string& productPrefix, unsigned serviceUid) {
  using platform::filterdevice::FilterReply;
  using platform::filterdevice::FilterRequest;
  if (controlDevice) return STATUS_OBJECT_NAME_COLLISION;
  std::wstring name = L"\\\\.\\";
  for (char16_t c : productPrefix) name += static_cast<wchar_t>(c);
  name += L"filter";
  controlDevice = std::make_unique<platform::filterdevice::FilterDeviceServer>();
  controlDevice->SetOpenRule([] { return static_cast<uint32_t>(QVRCreate()); }, [] { QVRClose(); });
  const DWORD started = controlDevice->Start(
      name,
      [](const FilterRequest& request) {
        // The buffered transfer: one system buffer, the input read before
        // any output is written.
        std::vector<unsigned char> system(std::max<size_t>(request.input.size(), request.outputSize) + 1, 0);
        if (!request.input.empty()) std::memcpy(system.data(), request.input.data(), request.input.size());
        IO_STATUS_BLOCK ioStatus{};
        // The status comes back in ioStatus as well, which the reply is made of.
        static_cast<void>(QVRDeviceControl(
            request.input.empty() ? nullptr : system.data(), static_cast<ULONG>(request.input.size()),
            request.outputSize == 0 ? nullptr : system.data(), request.outputSize, request.controlCode, &ioStatus));
        FilterReply reply;
        reply.status = static_cast<uint32_t>(ioStatus.Status);
        // An error status returns no bytes, as the I/O manager copies none.
        if (NT_SUCCESS(ioStatus.Status) || static_cast<ULONG>(ioStatus.Status) < 0xC0000000u) {
          const size_t bytes = std::min<size_t>(ioStatus.Information, request.outputSize);
          reply.output.assign(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(bytes));
        }
        return reply;
      },
      serviceUid, false);
  if (started != ERROR_SUCCESS) {
    controlDevice.reset();
    return started == ERROR_ALREADY_EXISTS ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void QVRControlDeviceReady() {
  if (controlDevice) controlDevice->StartAccepting();
}

void QVRDeleteControlDevice() { controlDevice.reset(); }

void QVRAllowFileFolderOf(const std::u16string& ntName) {
  const std::wstring path = WindowsPathOfNtName(ntName);
  const std::string folder = path.empty() ? std::string() : ResolvedFolderOfFile(path);
  if (!folder.empty()) QVRAllowFolder(folder);
}

void QVRAllowWindowsFolder(const std::wstring& windowsFolder) {
  std::string folder;
  if (!windowsFolder.empty() && platform::RealLinuxPath(windowsFolder, folder)) QVRAllowFolder(folder);
}

void QVRAllowFolder(const std::string& linuxFolder) {
  std::lock_guard<std::mutex> guard(fileFoldersLock);
  if (std::find(fileFolders.begin(), fileFolders.end(), linuxFolder) == fileFolders.end())
    fileFolders.push_back(linuxFolder);
}

void QVRForgetAllowedFolders() {
  std::lock_guard<std::mutex> guard(fileFoldersLock);
  fileFolders.clear();
}

void QVRSetControlHooks(void (*beforeRotation)(), void (*afterRotation)(), void (*afterFilterTable)()) {
  beforeRotationHook = beforeRotation;
  rotationHook = afterRotation;
  filterTableHook = afterFilterTable;
}
