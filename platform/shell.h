// Known folders: SHGetFolderPathW, SHGetSpecialFolderPathW,
// SHGetKnownFolderPath and the known-folder manager, and the shell-folder
// keys of each user's hive.
//
// A user's folders come from the XDG user directories of the user's
// profile folder (profiles.h): `.config/user-dirs.dirs` there, where
// "$HOME" is the profile folder, with the XDG defaults (Desktop, Documents,
// Pictures, Music, Videos, Templates) for the entries it doesn't name. An
// entry that names the profile folder itself means the user has no such
// folder, as xdg-user-dirs has it. Further:
//   APPDATA        .config of the profile     STARTUP   .config/autostart
//   LOCAL_APPDATA  .local/share of the profile FAVORITES Favorites
//   PROFILE        the profile folder
//   COMMON_APPDATA `ProgramData` below the machine root
//   PROGRAM_FILES  `Program Files` below the machine root
//   PROGRAM_FILESX86 `Program Files (x86)` below the machine root (the
//                  emulated system is a 64-bit one)
//   PROGRAM_FILES_COMMON `Common Files` in Program Files
//   PROGRAM_FILES_COMMONX86 `Common Files` in Program Files (x86)
//   COMMON_ADMINTOOLS `Microsoft\Windows\Start Menu\Programs\Administrative
//                  Tools` below ProgramData
//   INTERNET_CACHE .cache of the profile (the XDG cache folder)
//   WINDOWS, SYSTEM the Windows directory and its system32.
// The recycle bin (BITBUCKET) is a virtual folder with no path: the folder
// functions answer it as they answer a folder they don't know. The folders
// that only a CSIDL names have no known-folder id here.
// Paths are returned as Windows paths. A folder that does not exist fails
// (E_FAIL from SHGetFolderPathW, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// from SHGetKnownFolderPath) unless the caller asks to create it; a
// folder of a user the caller creates as root is given to that user.
//
// The token selects the user (null: the calling thread's user).
//
// Shell Folders: as Explorer does on Windows, the layer keeps in each user's
// hive the key
//   HKU\<SID>\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders
// with a REG_SZ value per folder of that user: AppData, Local
// AppData, Desktop, Personal, My Pictures, My Music, My Video, Templates,
// Favorites, Startup and Cache (INTERNET_CACHE), each the folder's Windows
// path. Beside it the key "User Shell Folders" has the same names as
// REG_EXPAND_SZ values, the path starting with %USERPROFILE% where the
// folder lies below the profile. A folder the user doesn't have (switched
// off in user-dirs.dirs, or missing on disk) has no value in either. The profile functions (profiles.h) bring
// both keys up to date whenever they make or refresh the user's hive, so a
// change of the XDG file shows at the next refresh; other values of the keys
// are left alone.
//
// The known-folder manager (CLSID_KnownFolderManager, in-process only) is
// the one class CoCreateInstance makes. It knows the FOLDERID_* folders
// below: the user's folders are of the per-user category, with
// FOLDERID_Profile as their parent and their place below the profile as
// relative path (the XDG default for the XDG folders); the profile and the
// machine's folders are of the fixed category. There is no COM apartment
// here: the objects are plain reference-counted objects, usable on any
// thread.
#pragma once

#include "platform/types.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_FAVORITES 0x0006
#define CSIDL_STARTUP 0x0007
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_MYVIDEO 0x000e
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_BITBUCKET 0x000a
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_COMMON_ADMINTOOLS 0x002f
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

#define KF_FLAG_DONT_VERIFY 0x00004000u
#define KF_FLAG_CREATE 0x00008000u

#ifndef E_FAIL
#define E_FAIL static_cast<HRESULT>(0x80004005L)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#endif
#define HRESULT_FROM_WIN32(code)                                                                      \
  (static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)                                      \
                                   : static_cast<HRESULT>((static_cast<DWORD>(code) & 0x0000FFFFu) | \
                                                          0x80070000u))

typedef struct HWND__* HWND;
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

extern const KNOWNFOLDERID FOLDERID_Desktop;
extern const KNOWNFOLDERID FOLDERID_Documents;
extern const KNOWNFOLDERID FOLDERID_Pictures;
extern const KNOWNFOLDERID FOLDERID_Music;
extern const KNOWNFOLDERID FOLDERID_Videos;
extern const KNOWNFOLDERID FOLDERID_Favorites;
extern const KNOWNFOLDERID FOLDERID_Startup;
extern const KNOWNFOLDERID FOLDERID_Templates;
extern const KNOWNFOLDERID FOLDERID_RoamingAppData;
extern const KNOWNFOLDERID FOLDERID_LocalAppData;
extern const KNOWNFOLDERID FOLDERID_ProgramData;
extern const KNOWNFOLDERID FOLDERID_Profile;
extern const KNOWNFOLDERID FOLDERID_Windows;
extern const KNOWNFOLDERID FOLDERID_System;
extern const KNOWNFOLDERID FOLDERID_ProgramFiles;
extern const KNOWNFOLDERID FOLDERID_ProgramFilesX86;

// `path` has room for MAX_PATH characters. Only SHGFP_TYPE_CURRENT.
// E_INVALIDARG for a CSIDL the layer doesn't know or a virtual folder.
HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The calling thread's user's folder (or the machine's) into `path` (room
// for MAX_PATH characters); with create a missing folder is made. FALSE
// when the folder is unknown, virtual (the recycle bin) or missing.
BOOL SHGetSpecialFolderPathW(HWND window, LPWSTR path, int folder, BOOL create);
// *path is released with CoTaskMemFree (null on failure).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);

// --- Shell strings -------------------------------------------------------------
//
// How a shell folder hands back a name (GetDisplayNameOf and the column
// texts): a task-memory wide string, an offset into the item's identifier
// list, or a short text in the structure itself. Narrow texts of the two
// other forms are read as this layer's narrow text, UTF-8 (a byte sequence
// that is no UTF-8 gives U+FFFD), where Windows reads the ANSI code page.

typedef struct _ITEMIDLIST ITEMIDLIST;
typedef const ITEMIDLIST* PCUITEMID_CHILD;

#define STRRET_WSTR 0x0000u
#define STRRET_OFFSET 0x0001u
#define STRRET_CSTR 0x0002u

typedef struct _STRRET {
  UINT uType;
  union {
    LPWSTR pOleStr;       // STRRET_WSTR: from CoTaskMemAlloc, owned by the structure
    UINT uOffset;         // STRRET_OFFSET: byte offset of a NUL-terminated narrow text in the item
    CHAR cStr[MAX_PATH];  // STRRET_CSTR: a narrow text, NUL-terminated within the array
  };
} STRRET, *LPSTRRET;

// The text of `strret` as a new wide string in task memory, stored in
// *text (CoTaskMemFree; null on failure). A STRRET_WSTR structure is
// consumed: its string is freed and pOleStr set to null, whatever the
// outcome. `item` is read only for STRRET_OFFSET. E_INVALIDARG for a null
// argument (a null pOleStr or, with STRRET_OFFSET, a null item included),
// E_FAIL for another uType, E_OUTOFMEMORY when no copy can be made.
HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD item, LPWSTR* text);

// --- The known-folder manager ------------------------------------------------

#ifndef E_NOINTERFACE
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002L)
#endif
#ifndef E_POINTER
#define E_POINTER static_cast<HRESULT>(0x80004003L)
#endif
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154L)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110L)

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u

typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

extern const IID IID_IUnknown;
extern const IID IID_IKnownFolder;
extern const IID IID_IKnownFolderManager;
extern const CLSID CLSID_KnownFolderManager;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go with their last Release
};

typedef enum KF_CATEGORY {
  KF_CATEGORY_VIRTUAL = 1,
  KF_CATEGORY_FIXED = 2,
  KF_CATEGORY_COMMON = 3,
  KF_CATEGORY_PERUSER = 4,
} KF_CATEGORY;

// What the layer defines of a known folder: its category, its parent (null
// GUID for none) and its path below the parent (null for none, else released
// by FreeKnownFolderDefinitionFields).
typedef struct KNOWNFOLDER_DEFINITION {
  KF_CATEGORY category;
  KNOWNFOLDERID fidParent;
  LPWSTR pszRelativePath;
} KNOWNFOLDER_DEFINITION;

void FreeKnownFolderDefinitionFields(KNOWNFOLDER_DEFINITION* definition);

struct IKnownFolder : IUnknown {
  virtual HRESULT GetId(KNOWNFOLDERID* id) = 0;
  virtual HRESULT GetCategory(KF_CATEGORY* category) = 0;
  // The folder of the calling thread's user, as SHGetKnownFolderPath gives
  // it with these flags.
  virtual HRESULT GetPath(DWORD flags, PWSTR* path) = 0;
  virtual HRESULT GetFolderDefinition(KNOWNFOLDER_DEFINITION* definition) = 0;

 protected:
  ~IKnownFolder() = default;
};

struct IKnownFolderManager : IUnknown {
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a folder the layer doesn't
  // know.
  virtual HRESULT GetFolder(REFKNOWNFOLDERID id, IKnownFolder** folder) = 0;

 protected:
  ~IKnownFolderManager() = default;
};

// Makes the known-folder manager (in-process, no aggregation); every other
// class fails with REGDB_E_CLASSNOTREG. *object is null on failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);

// --- Automation --------------------------------------------------------------
//
// No automation class is registered here: CLSIDFromProgID answers
// CO_E_CLASSSTRING for every program identifier, as Windows does for one
// that isn't registered, so callers take their path for a missing program.
// IDispatch and the VARIANT subset below are what late-bound callers need
// to compile and to handle the objects they would be given.

#define CO_E_CLASSSTRING static_cast<HRESULT>(0x800401F3L)
#define DISP_E_BADVARTYPE static_cast<HRESULT>(0x80020008L)

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef LONG DISPID;
typedef LONG SCODE;
typedef WCHAR* BSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;

#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2

extern const IID IID_NULL;
extern const IID IID_IDispatch;

// The program identifier's class. *clsid is the null GUID on failure.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);

struct IDispatch;
struct ITypeInfo;

// The variant types this layer knows.
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
};

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    short iVal;
    VARIANT_BOOL boolVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
  };
} VARIANT, VARIANTARG;

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, WORD flags, DISPPARAMS* parameters,
                         VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

// VT_EMPTY.
void VariantInit(VARIANTARG* variant);
// Releases an interface the variant holds and leaves it VT_EMPTY;
// DISP_E_BADVARTYPE, with the variant untouched, for a type not listed
// above.
HRESULT VariantClear(VARIANTARG* variant);

// --- Change notification ------------------------------------------------------

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u

// Tells the shell that something it shows changed. Only SHCNE_ASSOCCHANGED
// with no items is taken: no Linux file manager listens for it, so it is
// counted (ShellChangeNotificationCount) and goes nowhere. Any other event
// is refused with a diagnostic line, as the call can't say so.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

namespace platform {

// How many SHChangeNotify calls this process made that were taken.
unsigned long ShellChangeNotificationCount();

// Brings the Shell Folders and User Shell Folders keys of the user's hive in
// line with the user's folders now: sets the values of each folder the user
// has (only where they changed, so watchers of the keys see no needless
// changes) and removes those of each one the user doesn't have. The hive must exist. False with
// the last error set when the key can't be written.
bool UpdateShellFolders(uint32_t uid);

}  // namespace platform
