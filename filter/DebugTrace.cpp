// Debug tracing and the name tables its messages use.
#include "filter/DebugTrace.h"

#include "filter/DriverLogRecord.h"

#include <cstdio>

// Each trace loads the mask afresh, so a new value takes effect at the next trace call. The traces
// before and after an operation test it separately, and a change between the two can leave just
// one line of the pair.
std::atomic<ULONG> QVRTraceMask{0};

namespace {

// Indexed directly by the major code, so an entry's position is its meaning: 28 entries for codes
// 0 to 0x1b, with IRP_MJ_PNP last. Inserting or dropping one would shift the names after it, and a
// shorter table would let QVRGetIrpMajorName read past its end.
const char* const kMajorNames[] = {
    "IRP_MJ_CREATE",
    "IRP_MJ_CREATE_NAMED_PIPE",
    "IRP_MJ_CLOSE",
    "IRP_MJ_READ",
    "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION",
    "IRP_MJ_QUERY_EA",
    "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",
    "IRP_MJ_QUERY_VOLUME_INFORMATION",
    "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL",
    "IRP_MJ_FILE_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL",
    "IRP_MJ_SHUTDOWN",
    "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT",
    "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",
    "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",
    "IRP_MJ_QUERY_QUOTA",
    "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP",
};

// A pair for codes that are sparse or large, where a table indexed by the code would not do. Order
// within such a table does not matter, since Find compares entry by entry.
struct NamedCode {
  ULONG code;
  // A string literal, so the pointer a lookup returns stays valid for the life of the program.
  const char* name;
};

// These minors combine bits: DPC is 1, MDL 2, COMPLETE 4 and COMPRESSED 8, so 0x06 is COMPLETE
// with MDL. A combination without an entry, such as 0x05, is printed as a number.
const NamedCode kReadWriteMinors[] = {
    {0x00, "IRP_MN_NORMAL"},       {0x01, "IRP_MN_DPC"},          {0x02, "IRP_MN_MDL"},
    {0x03, "IRP_MN_MDL_DPC"},      {0x04, "IRP_MN_COMPLETE"},     {0x06, "IRP_MN_COMPLETE_MDL"},
    {0x07, "IRP_MN_COMPLETE_MDL_DPC"}, {0x08, "IRP_MN_COMPRESSED"},
};
const NamedCode kDirectoryMinors[] = {{0x01, "IRP_MN_QUERY_DIRECTORY"}, {0x02, "IRP_MN_NOTIFY_CHANGE_DIRECTORY"}};
const NamedCode kFsControlMinors[] = {
    {0x01, "IRP_MN_MOUNT_VOLUME"},
    {0x02, "IRP_MN_VERIFY_VOLUME"},
    {0x03, "IRP_MN_LOAD_FILE_SYSTEM"},
    {0x04, "IRP_MN_TRACK_LINK"},
};
const NamedCode kDeviceControlMinors[] = {{0x00, "User request"}, {0x01, "IRP_MN_SCSI_CLASS"}};
const NamedCode kLockMinors[] = {
    {0x01, "IRP_MN_LOCK"},
    {0x02, "IRP_MN_UNLOCK_SINGLE"},
    {0x03, "IRP_MN_UNLOCK_ALL"},
    {0x04, "IRP_MN_UNLOCK_ALL_BY_KEY"},
};
const NamedCode kPowerMinors[] = {
    {0x00, "IRP_MN_WAIT_WAKE"},
    {0x01, "IRP_MN_POWER_SEQUENCE"},
    {0x02, "IRP_MN_SET_POWER"},
    {0x03, "IRP_MN_QUERY_POWER"},
};
const NamedCode kSystemControlMinors[] = {
    {0x00, "IRP_MN_QUERY_ALL_DATA"},      {0x01, "IRP_MN_QUERY_SINGLE_INSTANCE"},
    {0x02, "IRP_MN_CHANGE_SINGLE_INSTANCE"}, {0x03, "IRP_MN_CHANGE_SINGLE_ITEM"},
    {0x04, "IRP_MN_ENABLE_EVENTS"},       {0x05, "IRP_MN_DISABLE_EVENTS"},
    {0x06, "IRP_MN_ENABLE_COLLECTION"},   {0x07, "IRP_MN_DISABLE_COLLECTION"},
    {0x08, "IRP_MN_REGINFO"},             {0x09, "IRP_MN_EXECUTE_METHOD"},
    {0x0b, "IRP_MN_REGINFO_EX"},
};
// Code 0x0e has no entry and comes out as "Unknown Irp minor code (14)".
const NamedCode kPnpMinors[] = {
    {0x00, "IRP_MN_START_DEVICE"},
    {0x01, "IRP_MN_QUERY_REMOVE_DEVICE"},
    {0x02, "IRP_MN_REMOVE_DEVICE"},
    {0x03, "IRP_MN_CANCEL_REMOVE_DEVICE"},
    {0x04, "IRP_MN_STOP_DEVICE"},
    {0x05, "IRP_MN_QUERY_STOP_DEVICE"},
    {0x06, "IRP_MN_CANCEL_STOP_DEVICE"},
    {0x07, "IRP_MN_QUERY_DEVICE_RELATIONS"},
    {0x08, "IRP_MN_QUERY_INTERFACE"},
    {0x09, "IRP_MN_QUERY_CAPABILITIES"},
    {0x0a, "IRP_MN_QUERY_RESOURCES"},
    {0x0b, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS"},
    {0x0c, "IRP_MN_QUERY_DEVICE_TEXT"},
    {0x0d, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
    {0x0f, "IRP_MN_READ_CONFIG"},
    {0x10, "IRP_MN_WRITE_CONFIG"},
    {0x11, "IRP_MN_EJECT"},
    {0x12, "IRP_MN_SET_LOCK"},
    {0x13, "IRP_MN_QUERY_ID"},
    {0x14, "IRP_MN_QUERY_PNP_DEVICE_STATE"},
    {0x15, "IRP_MN_QUERY_BUS_INFORMATION"},
    {0x16, "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
    {0x17, "IRP_MN_SURPRISE_REMOVAL"},
    {0x18, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
};
// The keys are whole CTL_CODE values: device type in the top 16 bits, then two bits of access,
// twelve of function and two of method. 0x0009C040 is device 9, access 3, function 16, method 0.
// The lookup compares all 32 bits, so the same function with other access bits is a different code
// and does not match.
const NamedCode kFsControlCodes[] = {
    {0x00090000, "FSCTL_REQUEST_OPLOCK_LEVEL_1"},
    {0x00090004, "FSCTL_REQUEST_OPLOCK_LEVEL_2"},
    {0x00090008, "FSCTL_REQUEST_BATCH_OPLOCK"},
    {0x0009000C, "FSCTL_OPLOCK_BREAK_ACKNOWLEDGE"},
    {0x00090010, "FSCTL_OPBATCH_ACK_CLOSE_PENDING"},
    {0x00090014, "FSCTL_OPLOCK_BREAK_NOTIFY"},
    {0x00090018, "FSCTL_LOCK_VOLUME"},
    {0x0009001C, "FSCTL_UNLOCK_VOLUME"},
    {0x00090020, "FSCTL_DISMOUNT_VOLUME"},
    {0x00090028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x0009002C, "FSCTL_IS_PATHNAME_VALID"},
    {0x00090030, "FSCTL_MARK_VOLUME_DIRTY"},
    {0x0009003B, "FSCTL_QUERY_RETRIEVAL_POINTERS"},
    {0x0009003C, "FSCTL_GET_COMPRESSION"},
    {0x0009C040, "FSCTL_SET_COMPRESSION"},
    {0x0009004F, "FSCTL_MARK_AS_SYSTEM_HIVE"},
    {0x00090050, "FSCTL_OPLOCK_BREAK_ACK_NO_2"},
    {0x00090054, "FSCTL_INVALIDATE_VOLUMES"},
    {0x00090058, "FSCTL_QUERY_FAT_BPB"},
    {0x0009005C, "FSCTL_REQUEST_FILTER_OPLOCK"},
    {0x00090060, "FSCTL_FILESYSTEM_GET_STATISTICS"},
    {0x00090064, "FSCTL_GET_NTFS_VOLUME_DATA"},
    {0x00090068, "FSCTL_GET_NTFS_FILE_RECORD"},
    {0x0009006F, "FSCTL_GET_VOLUME_BITMAP"},
    {0x00090073, "FSCTL_GET_RETRIEVAL_POINTERS"},
    {0x00090074, "FSCTL_MOVE_FILE"},
    {0x00090078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x00090083, "FSCTL_ALLOW_EXTENDED_DASD_IO"},
    {0x000900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x000900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x000900AC, "FSCTL_DELETE_REPARSE_POINT"},
    {0x000900C4, "FSCTL_SET_SPARSE"},
    {0x000980C8, "FSCTL_SET_ZERO_DATA"},
    {0x000940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x000900F4, "FSCTL_QUERY_USN_JOURNAL"},
};
// Indexed by FastIoOperation, which starts at 1; the null only fills position 0, and
// QVRGetFastIoName never returns it. A new operation needs its name at the matching position and a
// higher upper bound in that function.
const char* const kFastIoNames[] = {
    nullptr,
    "CHECK_IF_POSSIBLE",
    "READ",
    "WRITE",
    "QUERY_BASIC_INFO",
    "QUERY_STANDARD_INFO",
    "LOCK",
    "UNLOCK_SINGLE",
    "UNLOCK_ALL",
    "UNLOCK_ALL_BY_KEY",
    "DEVICE_CONTROL",
    "DETACH_DEVICE",
    "QUERY_NETWORK_OPEN_INFO",
    "MDL_READ",
    "MDL_READ_COMPLETE",
    "MDL_WRITE",
    "MDL_WRITE_COMPLETE",
    "READ_COMPRESSED",
    "WRITE_COMPRESSED",
    "MDL_READ_COMPLETE_COMPRESSED",
    "PREPARE_MDL_WRITE",
    "MDL_WRITE_COMPLETE_COMPRESSED",
    "QUERY_OPEN",
};
// The operations are small negative numbers held in a UCHAR: -1 is 0xFF and -6 is 0xFA.
const NamedCode kFsFilterNames[] = {
    {0xFF, "ACQUIRE_FOR_SECTION_SYNC"}, {0xFE, "RELEASE_FOR_SECTION_SYNC"}, {0xFD, "ACQUIRE_FOR_MOD_WRITE"},
    {0xFC, "RELEASE_FOR_MOD_WRITE"},    {0xFB, "ACQUIRE_FOR_CC_FLUSH"},     {0xFA, "RELEASE_FOR_CC_FLUSH"},
};
// Indexed by device type. Entry 0 is also the answer for types past the end, while "UNKNOWN" at 34
// is a device type in its own right.
const char* const kDeviceTypeNames[] = {
    "[Unknown]",          "BEEP",           "CD_ROM",           "CD_ROM_FILE_SYSTEM", "CONTROLLER",
    "DATALINK",           "DFS",            "DISK",             "DISK_FILE_SYSTEM",   "FILE_SYSTEM",
    "INPORT_PORT",        "KEYBOARD",       "MAILSLOT",         "MIDI_IN",            "MIDI_OUT",
    "MOUSE",              "MULTI_UNC_PROVIDER", "NAMED_PIPE",   "NETWORK",            "NETWORK_BROWSER",
    "NETWORK_FILE_SYSTEM", "NULL",          "PARALLEL_PORT",    "PHYSICAL_NETCARD",   "PRINTER",
    "SCANNER",            "SERIAL_MOUSE_PORT", "SERIAL_PORT",   "SCREEN",             "SOUND",
    "STREAMS",            "TAPE",           "TAPE_FILE_SYSTEM", "TRANSPORT",          "UNKNOWN",
    "VIDEO",              "VIRTUAL_DISK",   "WAVE_IN",          "WAVE_OUT",           "8042_PORT",
    "NETWORK_REDIRECTOR", "BATTERY",        "BUS_EXTENDER",     "MODEM",              "VDM",
    "MASS_STORAGE",       "SMB",            "KS",               "CHANGER",            "SMARTCARD",
    "ACPI",               "DVD",            "FULLSCREEN_VIDEO", "DFS_FILE_SYSTEM",    "DFS_VOLUME",
    "SERENUM",            "TERMSRV",        "KSEC",
};
// Stops the build when an entry is missing or extra. It can't notice two entries that changed
// places.
static_assert(sizeof(kDeviceTypeNames) / sizeof(kDeviceTypeNames[0]) == 58, "device types 0 to 57");

// Taking the table by reference lets the compiler deduce its length. A null result tells the
// caller to put the number into a text instead.
template <size_t N>
const char* Find(const NamedCode (&table)[N], ULONG code) {
  for (const NamedCode& entry : table)
    if (entry.code == code) return entry.name;
  return nullptr;
}

// Returns the caller's buffer so that the call can stand in a return expression. snprintf cuts the
// text to fit `size`.
const char* UnknownMinor(UCHAR minor, char* buffer, size_t size) {
  snprintf(buffer, size, "Unknown Irp minor code (%u)", minor);
  return buffer;
}

}  // namespace

const char* QVRGetIrpMajorName(UCHAR major) {
  // The signature has no buffer, so the text for an unknown code lives in one per thread. The next
  // unknown major on the same thread overwrites it, so a caller has to use or copy the text before
  // then.
  static thread_local char unknown[48];
  if (major <= IRP_MJ_MAXIMUM_FUNCTION) return kMajorNames[major];
  snprintf(unknown, sizeof unknown, "Unknown Irp major code (%u)", major);
  return unknown;
}

// The result is either a literal or `buffer` itself, so the caller must keep the buffer alive as
// long as it uses the name. `fsControlCode` matters only for a file-system control with minor 0.
const char* QVRGetIrpMinorName(UCHAR major, UCHAR minor, ULONG fsControlCode, char* buffer, size_t size) {
  const char* name = nullptr;
  switch (major) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      name = Find(kReadWriteMinors, minor);
      break;
    case IRP_MJ_DIRECTORY_CONTROL:
      name = Find(kDirectoryMinors, minor);
      break;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      // Minor 0 is a user request, which its control code describes better than the minor does.
      // 0x00090020 gives "FSCTL_DISMOUNT_VOLUME (USER)" and the unlisted 0x12345 gives "Unknown
      // FSCTL (74565)", in decimal. Returning here matters because kFsControlMinors has no entry
      // for 0.
      if (minor == 0) {
        const char* code = Find(kFsControlCodes, fsControlCode);
        if (code != nullptr)
          snprintf(buffer, size, "%s (USER)", code);
        else
          snprintf(buffer, size, "Unknown FSCTL (%u)", fsControlCode);
        return buffer;
      }
      name = Find(kFsControlMinors, minor);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      name = Find(kDeviceControlMinors, minor);
      break;
    case IRP_MJ_LOCK_CONTROL:
      name = Find(kLockMinors, minor);
      break;
    case IRP_MJ_POWER:
      name = Find(kPowerMinors, minor);
      break;
    case IRP_MJ_SYSTEM_CONTROL:
      name = Find(kSystemControlMinors, minor);
      break;
    case IRP_MJ_PNP:
      name = Find(kPnpMinors, minor);
      break;
    // Majors without a table end up here, so even minor 0 of IRP_MJ_CREATE reads "Unknown Irp
    // minor code (0)".
    default:
      break;
  }
  return name != nullptr ? name : UnknownMinor(minor, buffer, size);
}

const char* QVRGetFastIoName(ULONG operation, char* buffer, size_t size) {
  // The lower bound keeps out the null at position 0, the upper one the end of the table: 22 is
  // "QUERY_OPEN", 23 becomes a number.
  if (operation >= 1 && operation <= kFastIoQueryOpen) return kFastIoNames[operation];
  snprintf(buffer, size, "Unknown FastIO operation (%u)", operation);
  return buffer;
}

const char* QVRGetFsFilterName(UCHAR operation, char* buffer, size_t size) {
  const char* name = Find(kFsFilterNames, operation);
  if (name != nullptr) return name;
  snprintf(buffer, size, "Unknown FsFilter operation (%u)", operation);
  return buffer;
}

const char* QVRGetDeviceTypeName(ULONG deviceType) {
  return deviceType < sizeof(kDeviceTypeNames) / sizeof(kDeviceTypeNames[0]) ? kDeviceTypeNames[deviceType]
                                                                              : kDeviceTypeNames[0];
}

// Reads the IRP's current stack location, so it must be called while that location still describes
// the traced operation and the IRP has not been freed.
void QVRTraceIrp(BOOLEAN before, PIRP irp) {
  if (!QVRTraceOn(kTraceIrps)) return;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Room for the longest text: a 31-character FSCTL name with " (USER)" and the terminator takes
  // 39.
  char minor[64];
  // A user file-system request names its control code, the stack
  // location's third word.
  ULONG fsControlCode = static_cast<ULONG>(location->Parameters.Others.Argument3);
  // `minorName` may point into `minor`, which is why it is printed before this function returns
  // and never kept.
  const char* minorName =
      QVRGetIrpMinorName(location->MajorFunction, location->MinorFunction, fsControlCode, minor, sizeof minor);
  if (before)
    DbgPrint("QVRFilter: Irp preOperation for %s %s\n", QVRGetIrpMajorName(location->MajorFunction), minorName);
  else
    DbgPrint("QVRFilter: Irp postOperation for %s %s\n", QVRGetIrpMajorName(location->MajorFunction), minorName);
}

void QVRTraceFastIo(BOOLEAN before, ULONG operation) {
  if (!QVRTraceOn(kTraceFastIo)) return;
  // The longest unknown text, with a ten-digit operation, needs 38 characters including the
  // terminator.
  char buffer[48];
  const char* name = QVRGetFastIoName(operation, buffer, sizeof buffer);
  if (before)
    DbgPrint("QVRFilter: Fast IO preOperation for %s\n", name);
  else
    DbgPrint("QVRFilter: Fast IO postOperation for %s\n", name);
}

// `status` is printed for both phases, so the caller has to pass a value before the operation too;
// the test's "pre" line shows 0.
void QVRTraceFsFilter(BOOLEAN before, PFS_FILTER_CALLBACK_DATA data, NTSTATUS status) {
  if (!QVRTraceOn(kTraceFsFilter)) return;
  char buffer[48];
  const char* name = QVRGetFsFilterName(data->Operation, buffer, sizeof buffer);
  const char* when = before ? "pre" : "post";
  // The extra fields are read only for the operation they belong to. Any other operation gets just
  // its name and status.
  if (data->Operation == FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION)
    DbgPrint("QVRFilter: FsFilter %sOperation for %s: SyncType = %d, PageProtection = %04x: %d\n", when, name,
             static_cast<int>(data->AcquireForSectionSynchronization.SyncType),
             data->AcquireForSectionSynchronization.PageProtection, static_cast<int>(status));
  else if (data->Operation == FS_FILTER_ACQUIRE_FOR_MOD_WRITE)
    DbgPrint("QVRFilter: FsFilter %sOperation for %s: EndingOffset = %I64d: %d\n", when, name,
             static_cast<int64_t>(data->EndingOffset.QuadPart), static_cast<int>(status));
  else
    DbgPrint("QVRFilter: FsFilter %sOperation for %s: %d\n", when, name, static_cast<int>(status));
}
