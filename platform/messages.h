// Message formatting: FormatMessageW over a caller's pattern or over the
// system's message texts, and LocalFree for the buffers it allocates.
//
// Supported forms:
// - source: FORMAT_MESSAGE_FROM_STRING (the source is a wide pattern) or
//   FORMAT_MESSAGE_FROM_SYSTEM (the English texts of the error codes in
//   errors.h; the language must be neutral or English);
// - inserts: FORMAT_MESSAGE_ARGUMENT_ARRAY (the arguments are a DWORD_PTR
//   array, %1 reads element 0) or FORMAT_MESSAGE_IGNORE_INSERTS (inserts are
//   copied to the output as they stand). A va_list of inserts is not
//   supported and fails with ERROR_NOT_SUPPORTED;
// - an insert is %1 to %99 with an optional printf-style type between
//   exclamation marks (%1!d!, %2!08X!, %3!-10s!); without one it is !s!, a
//   pointer to a wide string. Types: s, c, d, i, u, x, X, o with the flags
//   - + 0 space #, a width, a precision and the sizes h, l (32 bits, as
//   long is on Windows), ll, I64, I32 and I (pointer size);
// - escapes: %0 ends the output (no line end), %n is CR LF, %r a CR, %t a
//   tab; % before any other character ("%%", "%.", "%!", "% ") gives that
//   character;
// - width: 0 keeps the line breaks of the pattern; FORMAT_MESSAGE_MAX_WIDTH_MASK
//   turns each of them into one space and keeps only %n. Wrapping at other
//   widths is not supported;
// - output: into the caller's buffer (size in characters, room for the
//   terminating NUL included, else ERROR_INSUFFICIENT_BUFFER) or, with
//   FORMAT_MESSAGE_ALLOCATE_BUFFER, into a new buffer whose address is
//   stored where the buffer argument points (null on failure), released
//   with LocalFree.
//
// The result is the number of characters written, without the NUL; 0 with
// the last error set on failure. An output that is legitimately empty also
// gives 0, with the last error ERROR_SUCCESS.
#pragma once

#include "platform/types.h"

#include <cstdarg>
#include <string>

typedef HANDLE HLOCAL;

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// The message id has no text in the system's message table.
#define ERROR_MR_MID_NOT_FOUND 317L

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);

// Releases a buffer that the layer allocated for the caller. Every such
// buffer comes from std::malloc, so this is std::free; null is allowed.
// Returns null, as Win32 does on success.
HLOCAL LocalFree(HLOCAL memory);

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Fixed memory from std::malloc (zeroed with LMEM_ZEROINIT), for LocalFree.
// Moveable memory is not supported. Null with the last error on failure.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);

namespace platform {

// The system's English text for an error code without its closing CR LF,
// for log lines; the empty text for a code without one. Leaves the
// thread's last error as it was, so a caller can log and then report it.
std::wstring Win32ErrorMessage(DWORD code);

}  // namespace platform
