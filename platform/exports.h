// The system modules of the layer ("kernel32.dll", "advapi32.dll" ...): which
// of them exist, and the entry points each one exports, for LoadLibraryW and
// GetProcAddress. An entry point the layer doesn't provide is absent, just
// as a newer function is absent on an older Windows, so callers take their
// fallbacks.
#pragma once

#include "platform/types.h"

namespace platform {

// True when the name (any case, with or without ".dll") is a system module
// of the layer.
bool IsSystemModule(const wchar_t* moduleName);

// The address of an entry point of a system module, or null.
FARPROC FindSystemExport(const wchar_t* moduleName, const char* procName);

}  // namespace platform

// --- Types of entry points that callers look up ----------------------------
//
// Callers reach these through GetProcAddress. Some the layer provides (the
// native symbolic-link calls of volumes.h); the others callers find absent
// and take their fallbacks: the types exist so that those callers can be
// written with the documented signatures.

typedef LONG NTSTATUS;

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002L)

#ifndef E_NOTIMPL
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#endif
#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif

// Lengths are in bytes, as the native layer counts them.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef GUID IID;
typedef const IID& REFIID;
typedef struct HWND__* HWND;
typedef struct HICON__* HICON;
struct IUnknown;
struct IShellFolder;
struct IContextMenuCB;
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* const* PCUITEMID_CHILD_ARRAY;

typedef int SHSTOCKICONID;

typedef struct _SHSTOCKICONINFO {
  DWORD cbSize;
  HICON hIcon;
  int iSysImageIndex;
  int iIcon;
  WCHAR szPath[MAX_PATH];
} SHSTOCKICONINFO;

typedef struct _DEFCONTEXTMENU {
  HWND hwnd;
  IContextMenuCB* pcmcb;
  PCIDLIST_ABSOLUTE pidlFolder;
  IShellFolder* psf;
  UINT cidl;
  PCUITEMID_CHILD_ARRAY apidl;
  IUnknown* punkAssociationInfo;
  UINT cKeys;
  const HKEY* aKeys;
} DEFCONTEXTMENU;

// Only passed through: its layout belongs to the socket layer.
typedef struct _WSACOMPLETION* LPWSACOMPLETION;
