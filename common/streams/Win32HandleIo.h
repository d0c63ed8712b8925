// The file calls that the Win32 file streams share: one synchronous read,
// seek, tell and length on a file handle, with the framework's seek modes.
// On failure they leave the system's last error for the caller's log line.
#pragma once

#include "platform/errors.h"
#include "platform/files.h"

#include <wx/stream.h>

#include <algorithm>
#include <cstdint>

namespace win32_handle_io {

// The handle as its messages show it ("0x%08x"): the layer's handle values,
// like the system's, fit in 32 bits.
inline unsigned HandleValue(HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

// A handle from a failed open, which the streams never pass to the system.
inline bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

enum class ReadResult { kData, kEnd, kFailed };

// One ReadFile of up to `size` bytes (at most 4 GiB - 1 at a time). The end
// of the file reads 0 bytes, or fails with ERROR_HANDLE_EOF on handles that
// report it so; both are kEnd.
inline ReadResult Read(HANDLE handle, void* buffer, size_t size, size_t* count) {
  *count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 0xFFFFFFFFu));
  DWORD read = 0;
  if (!ReadFile(handle, buffer, wanted, &read, nullptr)) {
    return GetLastError() == static_cast<DWORD>(ERROR_HANDLE_EOF) ? ReadResult::kEnd : ReadResult::kFailed;
  }
  *count = read;
  return read > 0 ? ReadResult::kData : ReadResult::kEnd;
}

// SetFilePointerEx; a mode other than the three counts as from the start.
[[nodiscard]] inline bool Seek(HANDLE handle, wxFileOffset offset, wxSeekMode mode, wxFileOffset* position) {
  DWORD method = FILE_BEGIN;
  if (mode == wxFromCurrent) method = FILE_CURRENT;
  if (mode == wxFromEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER reached;
  if (!SetFilePointerEx(handle, distance, &reached, method)) return false;
  *position = reached.QuadPart;
  return true;
}

[[nodiscard]] inline bool Length(HANDLE handle, wxFileOffset* length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return false;
  *length = size.QuadPart;
  return true;
}

}  // namespace win32_handle_io
