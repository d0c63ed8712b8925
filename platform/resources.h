// Modules and their resources: loading PE files as data files (the branding
// module), the layer's system modules, the program's own ELF objects, and
// the resource functions over a data-file module.
//
// Module handles come in three kinds:
// - a data file (LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE and friends):
//   the PE file is read whole into memory once and checked completely
//   (headers, section table and the entire resource directory) before a
//   handle exists, so a damaged or truncated file is refused at the load,
//   with ERROR_BAD_EXE_FORMAT and a diagnostic line naming the file and the
//   fault, and no later call ever reads outside the file's bytes. Every load
//   makes its own copy; FreeLibrary releases it, after which every resource
//   pointer handed out for it is invalid, as on Windows. The handle value has
//   its low bit set, as Windows marks data-file mappings, so it can never be
//   mistaken for an image base;
// - a system module of the layer ("kernel32.dll" ...): one handle per
//   module, the same for every load, kept for the life of the process (as
//   Windows never unloads kernel32); GetProcAddress reaches the layer's
//   exports through it;
// - an ELF object of the process (the program, a shared library): its handle
//   is its load address, as an HMODULE is an image base on Windows. These
//   are never unloaded, so FreeLibrary on them succeeds and does nothing.
//   They hold no PE resources: resource lookups in them fail with
//   ERROR_RESOURCE_DATA_NOT_FOUND.
//
// Resource lookup (FindResourceExW) by language:
// - a specific language: that language; else the same primary language with
//   SUBLANG_NEUTRAL; else the first (lowest) language of the same primary
//   language, so de-AT finds de-DE. Never a language of another primary
//   language: a text missing in German is ERROR_RESOURCE_LANG_NOT_FOUND, so
//   the caller can try its next preferred language. (Serbian, Croatian and
//   Bosnian share the primary language 0x1A and so fall back to each other;
//   callers that must not mix them check with EnumResourceLanguagesW first.)
// - no particular language (0, the user's or the system's default language
//   0x400 and 0x800, or the invariant language 0x7F): that exact language;
//   else the language-neutral entries (LANG_NEUTRAL with any sublanguage,
//   lowest first); else LANG_INVARIANT; else en-US; else the lowest language
//   the resource has. Unlike Windows it does not prefer the thread's or the
//   user's interface language, so the answer never depends on the
//   environment the program was started in;
// - any other value of the neutral or invariant primary language (a custom
//   locale, LOCALE_CUSTOM_UNSPECIFIED for a name nobody knows): that exact
//   language only.
//
// Resource names and types are MAKEINTRESOURCEW numbers or texts; texts
// compare without regard to case (resource compilers store them in upper
// case), and "#123" stands for the number 123, as on Windows.
#pragma once

#include "platform/langid.h"
#include "platform/types.h"

// --- Resource identifiers --------------------------------------------------

#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

// --- Flags and error codes -------------------------------------------------

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// An enumeration callback returned FALSE.
#ifndef ERROR_RESOURCE_ENUM_USER_STOP
#define ERROR_RESOURCE_ENUM_USER_STOP 15106L
#endif

// --- Modules ---------------------------------------------------------------

// flags: a combination of LOAD_LIBRARY_AS_DATAFILE,
// LOAD_LIBRARY_AS_IMAGE_RESOURCE and LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE loads
// the file as a data file (all three mean the same here: the resources can
// be read, no code runs). 0 loads a system module as LoadLibraryW does. Any
// other flag, or a code load of anything but a system module, fails with
// ERROR_NOT_SUPPORTED and a diagnostic line. `file` must be null.
// A missing file fails with ERROR_MOD_NOT_FOUND, a file that is no valid PE
// file with ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// A system module of the layer (exports.h), or one of the system's own
// libraries, a Linux shared library with a DllMain export: a bare name is
// looked for in the program's directory, and a name "X.dll" that is no file
// there stands for "libX.so" beside it. The first load calls its DllMain
// with DLL_PROCESS_ATTACH (ERROR_DLL_INIT_FAILED when that answers FALSE);
// the handle is its load address, as for every ELF object, and the library
// stays loaded. A missing file, and a Windows module (the layer runs no
// Windows code), fail with ERROR_MOD_NOT_FOUND; a Linux library that can't
// be loaded with ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryW(LPCWSTR fileName);

// Releases a data-file module. System modules and ELF objects stay loaded:
// their handles are accepted and left alone. ERROR_INVALID_HANDLE for a
// handle the layer never gave out (or a data file already freed).
BOOL FreeLibrary(HMODULE module);

// An export of a system module or of a library LoadLibraryW loaded; null
// with ERROR_PROC_NOT_FOUND when it has none by that name (a number in place
// of the name is not supported), and for data files and other ELF objects,
// which export nothing to the system.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Null: the program's own handle. A system module's name: its handle (the
// layer's system modules are always present). Else ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `moduleName` is an address and
// the result is the ELF object that holds it (ERROR_MOD_NOT_FOUND when none
// does); without it, as GetModuleHandleW. GET_MODULE_HANDLE_EX_FLAG_PIN and
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT are accepted and change
// nothing, since ELF objects are never unloaded. Other flags, or both of
// these two together: ERROR_INVALID_PARAMETER.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// The Windows path of the program (null) or of an ELF object's file. As on
// Windows: the length without the NUL on success; when the buffer is too
// small, the path is cut to size - 1 characters and NUL-terminated, and the
// result is `size` with ERROR_INSUFFICIENT_BUFFER. Data-file modules have no
// loader entry and fail with ERROR_MOD_NOT_FOUND, as Windows does; a system
// module's file name is its name under the system directory.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// --- Resources -------------------------------------------------------------

typedef BOOL (*ENUMRESNAMEPROCW)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);
typedef BOOL (*ENUMRESLANGPROCW)(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param);

// The resource of that type, name and language (language order above).
// Errors: ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_INVALID_HANDLE.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);

// FindResourceExW with language 0. Note the Win32 order: name, then type.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);

// Each enumerator calls back in directory order (texts first, then numbers
// ascending, as PE files keep them) and returns TRUE; FALSE with
// ERROR_RESOURCE_ENUM_USER_STOP when the callback stops it. A name text
// passed to a callback is valid during the call only.
BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param);
BOOL EnumResourceLanguagesW(HMODULE module, LPCWSTR type, LPCWSTR name, ENUMRESLANGPROCW callback, LONG_PTR param);

// The resource's bytes inside the loaded module: valid until FreeLibrary.
// Null with ERROR_INVALID_HANDLE when the resource handle is not one of this
// module's.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
// 0 with ERROR_INVALID_HANDLE for a foreign resource handle.
DWORD SizeofResource(HMODULE module, HRSRC resource);

// --- Version information ---------------------------------------------------

// The size of the file's version resource (RT_VERSION number 1, any
// language, looked up as for language 0). `handle` is set to 0. Returns 0
// with the last error set when the file is missing (ERROR_FILE_NOT_FOUND),
// no valid PE file (ERROR_BAD_EXE_FORMAT) or has no version resource
// (ERROR_RESOURCE_TYPE_NOT_FOUND and the like).
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);

// Copies the version resource into `data`. As on Windows, a buffer smaller
// than the resource receives its first `length` bytes (the resource's own
// length field tells the reader it is cut).
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
