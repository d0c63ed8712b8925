// The control device and its requests: the open rule (one opener at a
// time), the five control codes with their buffers and results, and the
// test of a new log file.
//
// The device is the socket of platform/filter_device_server.h, named
// "\\.\" + product prefix + "filter"; its frames carry the control code,
// the input and the caller's output size, and come back with the status
// and the information's bytes, as the I/O manager's buffered transfer
// would.
#pragma once

#include "filter/FilterDriver.h"

#include <string>

// The open and close of the control device.
[[nodiscard]] NTSTATUS QVRCreate();
void QVRClose();

// Serves one control request into kernel copies of the buffers; stores
// the status and the bytes returned in the status block and returns the
// status.
[[nodiscard]] NTSTATUS QVRDeviceControl(PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                        ULONG controlCode, PIO_STATUS_BLOCK ioStatus);

// 0 when the file (an NT path) can be opened or created for appending,
// else the open's status; the file stays.
[[nodiscard]] NTSTATUS QVRValidLogFile(PCUNICODE_STRING name);

// Creates the control device "\\.\<prefix>filter" and serves it; peers
// other than root and the service's account are refused.
[[nodiscard]] NTSTATUS QVRCreateControlDevice(const std::u16string& productPrefix, unsigned serviceUid);
// The end of the entry: the device takes opens from now on (until then
// openers wait).
void QVRControlDeviceReady();
void QVRDeleteControlDevice();

// The folders the control requests may name the log and the rule files in
// (a name elsewhere is refused with STATUS_ACCESS_DENIED and its file never
// opened): the entry allows the folders of the names the service key gives
// and the product's data, configuration and Windows folders. By an NT name
// of a file ("\??\X:\folder\name"), a Windows folder, or a resolved Linux
// folder; names that don't resolve allow nothing.
void QVRAllowFileFolderOf(const std::u16string& ntName);
void QVRAllowWindowsFolder(const std::wstring& windowsFolder);
void QVRAllowFolder(const std::string& linuxFolder);
void QVRForgetAllowedFolders();

// What the attachment wants to hear of (may be null): before a rotation
// flushes the old log (so that the changes the kernel has queued by then go
// into it) and before a status query says whether anything was written
// (so that a change the kernel still holds is not reported as none), after
// a rotation has switched the log file, and after a new filter table is in
// force.
void QVRSetControlHooks(void (*beforeRotation)(), void (*afterRotation)(), void (*afterFilterTable)());
