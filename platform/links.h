// Hard links: a second name for a file, made by name (CreateHardLinkW) or
// through an open handle (NtSetInformationFile with FileLinkInformation).
//
// The handle form is how a file that has no name of its own gets one: the
// layer's delete-on-close files lose their name when they are opened
// (files.h), so a writer that wants to keep one links it through its
// handle. The new name keeps the data after the handle is closed.
//
// Both need the new name on the same volume as the file
// (ERROR_NOT_SAME_DEVICE / STATUS_NOT_SAME_DEVICE) and never replace an
// existing name, nor follow a link put at it (ERROR_ALREADY_EXISTS /
// STATUS_OBJECT_NAME_COLLISION). A file system without hard links fails with
// ERROR_NOT_SUPPORTED / STATUS_NOT_SUPPORTED.
#pragma once

#include "platform/exports.h"
#include "platform/types.h"

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022L)
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND static_cast<NTSTATUS>(0xC000003AL)
#define STATUS_DISK_FULL static_cast<NTSTATUS>(0xC000007FL)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BBL)
#define STATUS_NOT_SAME_DEVICE static_cast<NTSTATUS>(0xC00000D4L)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001L)

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _FILE_INFORMATION_CLASS {
  FileLinkInformation = 11,
} FILE_INFORMATION_CLASS;

// FileName is FileNameLength bytes (of four-byte WCHARs, see types.h), no
// NUL needed: an NT path "\??\Q:\dir\name". RootDirectory must be null and
// ReplaceIfExists FALSE; anything else is STATUS_NOT_SUPPORTED.
typedef struct _FILE_LINK_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
} FILE_LINK_INFORMATION, *PFILE_LINK_INFORMATION;

// The new name is made for the file the handle holds (a file handle with
// any access). FileLinkInformation only; another class is
// STATUS_NOT_SUPPORTED, an unknown handle STATUS_INVALID_HANDLE.
NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass);

// The Win32 error of the statuses above (ERROR_MR_MID_NOT_FOUND, 317, for
// another).
ULONG RtlNtStatusToDosError(NTSTATUS status);

// fileName: the new name; existingFileName: the file (a link at it is not
// followed: the link itself gets the new name, as on Windows). No security
// attributes are supported (ERROR_NOT_SUPPORTED).
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES securityAttributes);
