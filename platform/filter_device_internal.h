// What the control-device client offers the file functions: CreateFileW
// hands "\\.\...filter" names over here, DeviceIoControl the handles.
#pragma once

#include "platform/types.h"

namespace platform {
namespace filterdevice {

// The client end of the control device; INVALID_HANDLE_VALUE with the last
// error on failure.
HANDLE OpenFilterDeviceClient(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition);

bool IsFilterDeviceHandle(HANDLE handle);

BOOL FilterDeviceControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                         DWORD outBufferSize, LPDWORD bytesReturned);

}  // namespace filterdevice
}  // namespace platform
