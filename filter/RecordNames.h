// The names written into records: the volume of the filter device, and
// the file's path as the file system below reports it, expanded from 8.3
// short names to long names and cached per file object.
//
// The cache has 128 buckets keyed by bits 8 to 14 of the file object's
// address; its entries are record buffers (1120 bytes: links, the file
// object and a 540-character name). Past 2000 entries it is emptied whole.
// When no name can be had, the record's path is one of the failure texts
// below and it carries the name flag, so it is dropped.
#pragma once

#include "filter/DriverLogRecord.h"

constexpr ULONG kNameOptionCached = 0;
constexpr ULONG kNameOptionBypassCache = 4;

constexpr LONG kNameCacheLimit = 5000;
constexpr LONG kNameCacheEmptyAbove = 2000;
constexpr ULONG kNameQueryBytes = 776;

extern const KWCHAR kNameAtDpcLevel[];        // "[-=At DPC Level=-]"
extern const KWCHAR kNameNestedOperation[];   // "[-=Nested Operation=-]"
extern const KWCHAR kNameOutOfBuffers[];      // "[-=Out Of Buffers=-]"

// Fills the record's volume and path (both left empty without a file object).
void QVRGetRecordName(DriverLogRecord* record, PDEVICE_OBJECT device, PFILE_OBJECT fileObject, ULONG option);
void QVRNameDelete(PFILE_OBJECT fileObject);
void QVRNameDeleteAllNames();
// Sets up the empty buckets; QVRNameDeleteAllNames empties them again.
void QVRInitializeNameCache();

[[nodiscard]] BOOLEAN QVRGetFullPathName(PFILE_OBJECT fileObject, PUNICODE_STRING name,
                                         FilterDeviceExtension* extension, ULONG option);
[[nodiscard]] NTSTATUS QVRQueryFileSystemForFileName(PFILE_OBJECT fileObject, PDEVICE_OBJECT deviceBelow, ULONG length,
                                                     PFILE_NAME_INFORMATION buffer, PULONG returnedLength);
NTSTATUS QVRNameRequestCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID event);
[[nodiscard]] NTSTATUS QVRNormalizeName(FilterDeviceExtension* extension, PUNICODE_STRING name);
BOOLEAN QVRCannotBeShortName(PCUNICODE_STRING component);
// The directory is a file object opened below the filter (QVROpenDirectoryBelow).
[[nodiscard]] NTSTATUS QVRQueryDirectoryForName(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT directory,
                                                PCUNICODE_STRING fileName, PVOID buffer, ULONG bufferLength);
// Position of the first occurrence, or -1.
LONG QVRFindChar(const KWCHAR* characters, ULONG count, KWCHAR character);

// Opens a directory (the volume's root when `relativeTo` is null) with a
// create request sent to the device below, and closes it again.
[[nodiscard]] NTSTATUS QVROpenDirectoryBelow(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT relativeTo, PCUNICODE_STRING name,
                                             PFILE_OBJECT* directory);
void QVRCloseDirectoryBelow(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT directory);
