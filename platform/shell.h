// Known folders: SHGetFolderPathW and SHGetKnownFolderPath.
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
//   WINDOWS, SYSTEM the Windows directory and its system32.
// Paths are returned as Windows paths. A folder that does not exist fails
// (E_FAIL from SHGetFolderPathW, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// from SHGetKnownFolderPath) unless the caller asks to create it; a
// folder of a user the caller creates as root is given to that user.
//
// The token selects the user (null: the calling thread's user).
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

// `path` has room for MAX_PATH characters. Only SHGFP_TYPE_CURRENT.
HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path);
// *path is released with CoTaskMemFree (null on failure).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
