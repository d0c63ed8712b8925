// The entry and the service parameters.
#include "filter/DriverEntry.h"

#include "filter/ControlDevice.h"
#include "filter/DebugTrace.h"
#include "filter/DriverLogRecord.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterResults.h"
#include "filter/FilterRuleTable.h"
#include "filter/ServiceKey.h"
#include "filter/WideText.h"

#include "platform/environment.h"

#include <cstring>

namespace {

// Length counts bytes, not characters, and the string need not be terminated, so the size is
// computed rather than searched for.
std::u16string KeyText(PCUNICODE_STRING string) {
  return std::u16string(string->Buffer, string->Length / sizeof(KWCHAR));
}

void CopyInto(UNICODE_STRING& destination, const std::u16string& text) {
  UNICODE_STRING source;
  source.Buffer = const_cast<KWCHAR*>(text.data());
  // Length is a USHORT, so the text is capped at the largest even byte count, 0xFFFE or 32767
  // characters. RtlCopyUnicodeString then cuts it further to the destination's MaximumLength.
  const size_t bytes = std::min<size_t>(text.size() * sizeof(KWCHAR), 0xFFFE);
  source.Length = static_cast<USHORT>(bytes);
  source.MaximumLength = source.Length;
  RtlCopyUnicodeString(&destination, &source);
}

// A rule-file value: a failure to read it keeps the driver from loading.
NTSTATUS ReadRuleFileValue(const std::u16string& key, const char16_t* value, UNICODE_STRING& name) {
  std::u16string text;
  const NTSTATUS status = ReadServiceKeyString(key, value, &text);
  if (!NT_SUCCESS(status)) {
    QVRSetError(filter_result::kResultServiceKeyError, status);
    return status;
  }
  // Reached only after a successful read, so a failure leaves the earlier name in place.
  CopyInto(name, text);
  QVRAllowFileFolderOf(text);
  return STATUS_SUCCESS;
}

// The folders the service's files are in besides those the service key
// names: the Windows directory (the rule files) and the product's data and
// configuration folders, where the machine's settings name them.
void AllowProductFolders(const std::u16string& prefix) {
  wchar_t windows[1024] = {};
  const UINT length = GetWindowsDirectoryW(windows, 1024);
  // The call returns 0 on failure and the needed size when the buffer is too small; only a length
  // below 1024 means the path was written.
  if (length > 0 && length < 1024) QVRAllowWindowsFolder(windows);
  // Without a prefix there is no product key to look under; the Windows folder is allowed all the
  // same.
  if (prefix.empty()) return;
  const std::u16string product = u"\\Registry\\Machine\\Software\\" + prefix;
  for (const char16_t* value : {u"DataPath", u"ConfigPath"}) {
    std::u16string folder;
    // Both values are optional: one that can't be read is skipped without an error.
    if (!NT_SUCCESS(ReadServiceKeyString(product, value, &folder))) continue;
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    QVRAllowWindowsFolder(wide_text::WideOf(folder.data(), folder.size()));
  }
}

// A table that fails to load does not stop the driver. The filter table's failure goes to the last
// error, the blacklist's into a marker record.
void LoadTable(RuleTableKind kind) {
  FilterDriverState& driver = QVRDriver();
  FilterRuleTable* table = nullptr;
  const NTSTATUS status = QVRLoadFilterRules(
      kind == kFilterTable ? &driver.filterFileName.string : &driver.blacklistFileName.string, &table);
  if (NT_SUCCESS(status)) {
    QVRInstallRuleTable(kind, table);
  } else if (kind == kFilterTable) {
    QVRSetError(filter_result::kResultFilterTableError, status);
  } else {
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultBlacklistTableError, status);
  }
}

}  // namespace

// Once the key opens, the remaining values are read even after one fails, so that each problem is
// reported. The first failure becomes the result.
NTSTATUS QVRReadDriverParameters(PCUNICODE_STRING registryPath, std::u16string* productPrefix) {
  FilterDriverState& driver = QVRDriver();
  const std::u16string key = KeyText(registryPath);
  const NTSTATUS opened = OpenServiceKeyForReading(key);
  if (!NT_SUCCESS(opened)) {
    QVRSetError(filter_result::kResultServiceKeyError, opened);
    return kStatusDeviceConfigurationError;
  }
  // Comes after the key has opened, so a failed open leaves the allowed folders as they were, and
  // before the steps below that fill the list again.
  QVRForgetAllowedFolders();
  NTSTATUS result = STATUS_SUCCESS;
  // Keeps the first failure: if OEM and FilterFile both fail, the caller gets
  // kStatusDeviceConfigurationError from OEM.
  const auto fail = [&result](NTSTATUS status) {
    if (NT_SUCCESS(result)) result = status;
  };

  uint32_t start = 0;
  // If Start can't be read, startValue keeps its earlier value.
  if (NT_SUCCESS(ReadServiceKeyDword(key, u"Start", &start))) driver.startValue = start;

  std::u16string prefix;
  const NTSTATUS oem = ReadServiceKeyString(key, u"OEM", &prefix);
  if (!NT_SUCCESS(oem)) {
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultServiceKeyError, oem);
    fail(kStatusDeviceConfigurationError);
  } else if (prefix.empty()) {
    // An empty prefix fails the load like an unreadable one, but without a marker record.
    fail(kStatusDeviceConfigurationError);
  } else {
    *productPrefix = prefix;
  }
  AllowProductFolders(prefix);

  std::u16string logFile;
  const NTSTATUS log = ReadServiceKeyString(key, u"LogFile", &logFile);
  if (!NT_SUCCESS(log)) {
    // The writer opens no log until the service sets one.
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultServiceKeyError, log);
  } else {
    // The name is built and checked in a local copy, so the mutex is held just for the final copy.
    FixedUnicodeString<kFileNameBytes> name;
    CopyInto(name.string, logFile);
    QVRAllowFileFolderOf(logFile);
    const NTSTATUS valid = QVRValidLogFile(&name.string);
    // A failed check is reported by a marker and does not change the result.
    if (!NT_SUCCESS(valid)) QVRQueueMarkerRecord(kMarkerError, filter_result::kResultLogWriteError, valid);
    KernelMutexGuard guard(driver.logFileNameMutex);
    RtlCopyUnicodeString(&driver.logFileName.string, &name.string);
  }

  const NTSTATUS filter = ReadRuleFileValue(key, u"FilterFile", driver.filterFileName.string);
  if (!NT_SUCCESS(filter)) fail(filter);
  const NTSTATUS blacklist = ReadRuleFileValue(key, u"BlacklistFile", driver.blacklistFileName.string);
  if (!NT_SUCCESS(blacklist)) fail(blacklist);
  QVRTrace(kTraceParameters, "QVRFilter!QVRReadDriverParameters: start %08x, result %08x\n", driver.startValue,
           static_cast<ULONG>(result));
  return result;
}

// The steps depend on each other: the control device needs the prefix from the parameters, and the
// tables need the file names.
NTSTATUS DriverEntry(FilterDriverInstance& instance, PCUNICODE_STRING registryPath, unsigned serviceUid) {
  FilterDriverState& driver = QVRDriver();
  if (!instance.IsOk()) return STATUS_NO_MEMORY;
  std::u16string prefix;
  const NTSTATUS parameters = QVRReadDriverParameters(registryPath, &prefix);
  if (!NT_SUCCESS(parameters)) return parameters;

  // The key's path, kept to write values back.
  const USHORT bytes = registryPath->Length;
  // Two extra bytes hold the terminator, which Length leaves out: a 40-character path has 80
  // bytes, takes 82 and ends with a zero at index 40.
  auto* copy = static_cast<KWCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, kTagNames));
  // Not fatal: the driver goes on without the copy and records the error.
  if (copy == nullptr) {
    QVRSetError(filter_result::kResultServiceKeyMemoryError, STATUS_NO_MEMORY);
  } else {
    std::memcpy(copy, registryPath->Buffer, bytes);
    copy[bytes / sizeof(KWCHAR)] = 0;
    driver.serviceKeyPath.Buffer = copy;
    driver.serviceKeyPath.Length = bytes;
    driver.serviceKeyPath.MaximumLength = static_cast<USHORT>(bytes + 2u);
  }

  const NTSTATUS device = QVRCreateControlDevice(prefix, serviceUid);
  if (!NT_SUCCESS(device)) return device;

  // A boot-start driver loads its tables when the service sets the files.
  if (driver.startValue != 0) {
    LoadTable(kFilterTable);
    LoadTable(kBlacklistTable);
  }

  const NTSTATUS writer = instance.StartWriter();
  if (!NT_SUCCESS(writer)) {
    // The control device already exists at this point and has to go before the failure is
    // returned.
    QVRDeleteControlDevice();
    return writer;
  }
  // Queued last, so a start that failed leaves no STARTUP marker.
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}
