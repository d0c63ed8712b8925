// Known folders and the Shell Folders key; see shell.h for where each one lives.
#include "platform/shell.h"

#include "platform/buffers_internal.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/unicode.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const KNOWNFOLDERID FOLDERID_Desktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
const KNOWNFOLDERID FOLDERID_Documents = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
const KNOWNFOLDERID FOLDERID_Pictures = {0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}};
const KNOWNFOLDERID FOLDERID_Music = {0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}};
const KNOWNFOLDERID FOLDERID_Videos = {0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}};
const KNOWNFOLDERID FOLDERID_Favorites = {0x1777F761, 0x68AD, 0x4D8A, {0x87, 0xBD, 0x30, 0xB7, 0x59, 0xFA, 0x33, 0xDD}};
const KNOWNFOLDERID FOLDERID_Startup = {0xB97D20BB, 0xF46A, 0x4C97, {0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54}};
const KNOWNFOLDERID FOLDERID_Templates = {0xA63293E8, 0x664E, 0x48DB, {0xA0, 0x79, 0xDF, 0x75, 0x9E, 0x05, 0x09, 0xF7}};
const KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
const KNOWNFOLDERID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const KNOWNFOLDERID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
const KNOWNFOLDERID FOLDERID_Profile = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
const KNOWNFOLDERID FOLDERID_Windows = {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
const KNOWNFOLDERID FOLDERID_System = {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
const KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
const KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IKnownFolder = {0x3AA7AF7E, 0x9B36, 0x420C, {0xA8, 0xE3, 0xF7, 0x7D, 0x46, 0x74, 0xA4, 0x88}};
const IID IID_IKnownFolderManager = {0x8BE2D872, 0x86AA, 0x4D47, {0xB7, 0x76, 0x32, 0xCC, 0xA4, 0x0C, 0x70, 0x18}};
const CLSID CLSID_KnownFolderManager = {
    0x4DF0C730, 0xDF9D, 0x4AE3, {0x91, 0x53, 0xAA, 0x6B, 0x82, 0xE9, 0x79, 0x5A}};

namespace {

constexpr const char* kCommonAppDataFolder = "ProgramData";
constexpr const char* kProgramFilesFolder = "Program Files";
constexpr const char* kProgramFilesX86Folder = "Program Files (x86)";
constexpr const char* kCommonFilesFolder = "Program Files/Common Files";
constexpr const char* kCommonFilesX86Folder = "Program Files (x86)/Common Files";
constexpr const char* kCommonAdminToolsFolder =
    "ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools";
constexpr const char* kUserDirsFile = ".config/user-dirs.dirs";
constexpr const wchar_t* kExplorerKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
constexpr const wchar_t* kShellFoldersKey = L"Shell Folders";
constexpr const wchar_t* kUserShellFoldersKey = L"User Shell Folders";
constexpr const wchar_t* kProfileVariable = L"%USERPROFILE%";

enum class Base { Xdg, Profile, MachineRoot, Windows, System };

struct Folder {
  int csidl;
  const KNOWNFOLDERID* id;      // null for a folder only its CSIDL names
  Base base;
  const char* key;              // the user-dirs.dirs entry (Xdg)
  const char* relative;         // below the base, or the XDG default below the profile
  const wchar_t* shellFolder;   // its value under Shell Folders, if it has one
};

// Virtual folders (the recycle bin) have no path and no row: the functions
// answer them as they answer a folder they don't know.
const Folder kFolders[] = {
    {CSIDL_DESKTOPDIRECTORY, &FOLDERID_Desktop, Base::Xdg, "XDG_DESKTOP_DIR", "Desktop", L"Desktop"},
    {CSIDL_PERSONAL, &FOLDERID_Documents, Base::Xdg, "XDG_DOCUMENTS_DIR", "Documents", L"Personal"},
    {CSIDL_MYPICTURES, &FOLDERID_Pictures, Base::Xdg, "XDG_PICTURES_DIR", "Pictures", L"My Pictures"},
    {CSIDL_MYMUSIC, &FOLDERID_Music, Base::Xdg, "XDG_MUSIC_DIR", "Music", L"My Music"},
    {CSIDL_MYVIDEO, &FOLDERID_Videos, Base::Xdg, "XDG_VIDEOS_DIR", "Videos", L"My Video"},
    {CSIDL_TEMPLATES, &FOLDERID_Templates, Base::Xdg, "XDG_TEMPLATES_DIR", "Templates", L"Templates"},
    {CSIDL_FAVORITES, &FOLDERID_Favorites, Base::Profile, nullptr, "Favorites", L"Favorites"},
    {CSIDL_APPDATA, &FOLDERID_RoamingAppData, Base::Profile, nullptr, ".config", L"AppData"},
    {CSIDL_STARTUP, &FOLDERID_Startup, Base::Profile, nullptr, ".config/autostart", L"Startup"},
    {CSIDL_LOCAL_APPDATA, &FOLDERID_LocalAppData, Base::Profile, nullptr, ".local/share", L"Local AppData"},
    {CSIDL_INTERNET_CACHE, nullptr, Base::Profile, nullptr, ".cache", L"Cache"},
    {CSIDL_PROFILE, &FOLDERID_Profile, Base::Profile, nullptr, "", nullptr},
    {CSIDL_COMMON_APPDATA, &FOLDERID_ProgramData, Base::MachineRoot, nullptr, kCommonAppDataFolder, nullptr},
    {CSIDL_PROGRAM_FILES, &FOLDERID_ProgramFiles, Base::MachineRoot, nullptr, kProgramFilesFolder, nullptr},
    {CSIDL_PROGRAM_FILESX86, &FOLDERID_ProgramFilesX86, Base::MachineRoot, nullptr, kProgramFilesX86Folder, nullptr},
    {CSIDL_PROGRAM_FILES_COMMON, nullptr, Base::MachineRoot, nullptr, kCommonFilesFolder, nullptr},
    {CSIDL_PROGRAM_FILES_COMMONX86, nullptr, Base::MachineRoot, nullptr, kCommonFilesX86Folder, nullptr},
    {CSIDL_COMMON_ADMINTOOLS, nullptr, Base::MachineRoot, nullptr, kCommonAdminToolsFolder, nullptr},
    {CSIDL_WINDOWS, &FOLDERID_Windows, Base::Windows, nullptr, "", nullptr},
    {CSIDL_SYSTEM, &FOLDERID_System, Base::System, nullptr, "", nullptr},
};

bool IsPerUser(const Folder& folder) { return folder.base == Base::Xdg || folder.base == Base::Profile; }

const Folder* FindFolder(REFKNOWNFOLDERID id) {
  for (const Folder& entry : kFolders)
    if (entry.id && std::memcmp(entry.id, &id, sizeof id) == 0) return &entry;
  return nullptr;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of an entry of user-dirs.dirs: a quoted "$HOME/..." or absolute
// path, one entry a line. Empty when the file or the entry is missing.
std::string UserDirsEntry(const std::string& profile, const char* key) {
  std::ifstream file(profile + "/" + kUserDirsFile);
  std::string line;
  std::string value;
  const std::string start = std::string(key) + "=";
  while (std::getline(file, line)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, start.size(), start) != 0) continue;
    std::string text = line.substr(first + start.size());
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    std::string expanded;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        expanded += text[++i];
      } else if (text.compare(i, 5, "$HOME") == 0) {
        expanded += profile;
        i += 4;
      } else {
        expanded += text[i];
      }
    }
    value = expanded;  // the last entry wins, as the shell's reading of the file has it
  }
  return value;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string profile;
};

bool UserOfAccount(const platform::Account& account, User& user) {
  user.uid = account.uid;
  user.gid = account.gid;
  user.profile = platform::ProfileFolderOf(account.name, account.home);
  while (user.profile.size() > 1 && user.profile.back() == '/') user.profile.pop_back();
  return true;
}

// The user the token stands for (null: the calling thread's).
bool UserOf(HANDLE token, User& user) {
  uid_t uid = 0;
  if (token) {
    if (!platform::TokenUid(token, uid)) return false;
  } else {
    uid = platform::CurrentUid();
  }
  platform::Account account;
  return platform::FindAccountByUid(uid, account) && UserOfAccount(account, user);
}

std::string LinuxWindowsDirectory() {
  std::string path;
  return platform::WindowsPathToLinux(platform::WindowsDirectory(), path) ? path : std::string();
}

// The Linux path of a folder (of that user, for a per-user one); empty when
// the user has no such folder.
std::string FolderPath(const Folder& folder, const User& user) {
  switch (folder.base) {
    case Base::Xdg: {
      std::string path = UserDirsEntry(user.profile, folder.key);
      if (path.empty()) return user.profile + "/" + folder.relative;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      // An entry that is the profile itself switches the folder off.
      return path == user.profile ? std::string() : path;
    }
    case Base::Profile: return *folder.relative ? user.profile + "/" + folder.relative : user.profile;
    case Base::MachineRoot: return platform::MachineRootFile(folder.relative);
    case Base::Windows: return LinuxWindowsDirectory();
    case Base::System: {
      const std::string windows = LinuxWindowsDirectory();
      return windows.empty() ? windows : windows + "/system32";
    }
  }
  return std::string();
}

// Makes the folder and its missing parents; a user's folder made by root
// belongs to that user.
bool CreateFolder(const std::string& path, bool perUser, const User& user) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) == 0) {
      if (perUser && platform::CurrentUid() == 0 && user.uid != 0 && part.compare(0, user.profile.size(), user.profile) == 0)
        if (chown(part.c_str(), user.uid, user.gid) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) return IsDirectory(path);
  }
}

// The Windows path of a folder, or the failure's HRESULT (`missing` for a
// folder that does not exist).
HRESULT Resolve(const Folder& folder, HANDLE token, bool create, bool verify, HRESULT missing, std::wstring& result) {
  const bool perUser = IsPerUser(folder);
  User user;
  if (perUser && !UserOf(token, user)) return missing;
  const std::string path = FolderPath(folder, user);
  if (path.empty()) return missing;
  if (create && !IsDirectory(path) && !CreateFolder(path, perUser, user))
    return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
  if (verify && !IsDirectory(path)) return missing;
  if (!platform::LinuxPathToWindows(path, result)) return E_FAIL;
  return S_OK;
}

// A copy in task memory (CoTaskMemFree), or null when there is no memory.
PWSTR CopyToTaskMemory(const std::wstring& text) {
  auto* copy = static_cast<PWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  platform::CopyWithNul(text, copy);
  return copy;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND /*window*/, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = L'\0';
  if (flags != SHGFP_TYPE_CURRENT) {
    platform::FailUnsupported("SHGetFolderPathW", "the default rather than the current path", ERROR_NOT_SUPPORTED);
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  const int csidl = folder & ~CSIDL_FLAG_MASK;
  for (const Folder& entry : kFolders) {
    if (entry.csidl != csidl) continue;
    std::wstring result;
    const HRESULT hr = Resolve(entry, token, (folder & CSIDL_FLAG_CREATE) != 0, (folder & CSIDL_FLAG_DONT_VERIFY) == 0,
                               E_FAIL, result);
    if (FAILED(hr)) return hr;
    if (result.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    platform::CopyWithNul(result, path);
    return S_OK;
  }
  return E_INVALIDARG;
}

BOOL SHGetSpecialFolderPathW(HWND window, LPWSTR path, int folder, BOOL create) {
  const int flags = create ? CSIDL_FLAG_CREATE : 0;
  return SHGetFolderPathW(window, folder | flags, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK ? TRUE : FALSE;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  if ((flags & ~(KF_FLAG_CREATE | KF_FLAG_DONT_VERIFY)) != 0) {
    platform::FailUnsupported("SHGetKnownFolderPath", "these known-folder flags", ERROR_NOT_SUPPORTED);
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  const Folder* entry = FindFolder(id);
  if (!entry) return E_INVALIDARG;
  std::wstring result;
  const HRESULT hr = Resolve(*entry, token, (flags & KF_FLAG_CREATE) != 0, (flags & KF_FLAG_DONT_VERIFY) == 0,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), result);
  if (FAILED(hr)) return hr;
  *path = CopyToTaskMemory(result);
  return *path ? S_OK : E_OUTOFMEMORY;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes)); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

// ---------------------------------------------------------------------------
// Shell strings

namespace {

// The `length` bytes of narrow text at `text` as wide text.
std::wstring NarrowText(const char* text, size_t length) {
  std::wstring wide;
  platform::DecodeUtf8(text, length, wide, platform::Malformed::kReplace);
  return wide;
}

}  // namespace

HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD item, LPWSTR* text) {
  if (text != nullptr) *text = nullptr;
  if (strret == nullptr) return E_INVALIDARG;
  std::wstring result;
  switch (strret->uType) {
    case STRRET_WSTR: {
      // The structure owns its string: it goes whatever becomes of the copy.
      LPWSTR owned = strret->pOleStr;
      strret->pOleStr = nullptr;
      if (owned == nullptr || text == nullptr) {
        CoTaskMemFree(owned);
        return E_INVALIDARG;
      }
      result = owned;
      CoTaskMemFree(owned);
      break;
    }
    case STRRET_OFFSET: {
      if (item == nullptr || text == nullptr) return E_INVALIDARG;
      // The offset counts bytes from the start of the item's identifier
      // list, whose owner promises a NUL-terminated text there.
      const char* offsetText = reinterpret_cast<const char*>(item) + strret->uOffset;
      result = NarrowText(offsetText, std::strlen(offsetText));
      break;
    }
    case STRRET_CSTR: {
      if (text == nullptr) return E_INVALIDARG;
      // A text that fills the whole array without a NUL ends with it.
      const char* end = std::find(strret->cStr, strret->cStr + sizeof strret->cStr, '\0');
      result = NarrowText(strret->cStr, static_cast<size_t>(end - strret->cStr));
      break;
    }
    default:
      return E_FAIL;
  }
  *text = CopyToTaskMemory(result);
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// The known-folder manager

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The reference count of one object; the object goes with the last Release.
// COM objects own themselves, so this is the one place that deletes.
template <typename Interface>
class Counted : public Interface {
 public:
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

  // The interface for iid, counted once more; E_NOINTERFACE otherwise.
  HRESULT Query(REFIID iid, const IID& own, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(iid, own) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }

 private:
  std::atomic<ULONG> count_{1};
};

class KnownFolder final : public Counted<IKnownFolder> {
 public:
  explicit KnownFolder(const Folder& folder) : folder_(folder) {}

  HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, IID_IKnownFolder, object); }

  HRESULT GetId(KNOWNFOLDERID* id) override {
    if (!id) return E_POINTER;
    *id = *folder_.id;
    return S_OK;
  }

  HRESULT GetCategory(KF_CATEGORY* category) override {
    if (!category) return E_POINTER;
    *category = CategoryOf(folder_);
    return S_OK;
  }

  HRESULT GetPath(DWORD flags, PWSTR* path) override { return SHGetKnownFolderPath(*folder_.id, flags, nullptr, path); }

  HRESULT GetFolderDefinition(KNOWNFOLDER_DEFINITION* definition) override {
    if (!definition) return E_POINTER;
    *definition = KNOWNFOLDER_DEFINITION{};
    definition->category = CategoryOf(folder_);
    if (definition->category != KF_CATEGORY_PERUSER) return S_OK;
    // A user's folder lies below the profile, at its Linux place there.
    definition->fidParent = FOLDERID_Profile;
    std::wstring relative;
    for (const char* c = folder_.relative; *c; ++c) relative += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    definition->pszRelativePath = CopyToTaskMemory(relative);
    return definition->pszRelativePath ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // The profile itself is a fixed folder, as on Windows; the folders below it
  // are the per-user ones.
  static KF_CATEGORY CategoryOf(const Folder& folder) {
    return IsPerUser(folder) && *folder.relative ? KF_CATEGORY_PERUSER : KF_CATEGORY_FIXED;
  }

  const Folder& folder_;
};

class KnownFolderManager final : public Counted<IKnownFolderManager> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, IID_IKnownFolderManager, object); }

  HRESULT GetFolder(REFKNOWNFOLDERID id, IKnownFolder** folder) override {
    if (!folder) return E_POINTER;
    *folder = nullptr;
    const Folder* entry = FindFolder(id);
    if (!entry) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *folder = new (std::nothrow) KnownFolder(*entry);
    return *folder ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace

void FreeKnownFolderDefinitionFields(KNOWNFOLDER_DEFINITION* definition) {
  if (!definition) return;
  CoTaskMemFree(definition->pszRelativePath);
  definition->pszRelativePath = nullptr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!SameGuid(clsid, CLSID_KnownFolderManager) || (context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* manager = new (std::nothrow) KnownFolderManager;
  if (!manager) return E_OUTOFMEMORY;
  const HRESULT hr = manager->QueryInterface(iid, object);
  manager->Release();  // the caller's reference, if any, is the one left
  return hr;
}

// ---------------------------------------------------------------------------
// Automation

const IID IID_NULL = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  *clsid = IID_NULL;
  return CO_E_CLASSSTRING;
}

void VariantInit(VARIANTARG* variant) { variant->vt = VT_EMPTY; }

HRESULT VariantClear(VARIANTARG* variant) {
  if (!variant) return E_INVALIDARG;
  switch (variant->vt) {
    case VT_UNKNOWN:
      if (variant->punkVal) variant->punkVal->Release();
      break;
    case VT_DISPATCH:
      if (variant->pdispVal) variant->pdispVal->Release();
      break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  variant->vt = VT_EMPTY;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Shell Folders

namespace {

// The text of a value of that type; false when there is none of that type.
bool ReadText(HKEY key, const wchar_t* name, DWORD expectedType, std::wstring& text) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != expectedType)
    return false;
  std::wstring data(size / sizeof(WCHAR) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size) != ERROR_SUCCESS)
    return false;
  data.resize(size / sizeof(WCHAR));
  while (!data.empty() && data.back() == L'\0') data.pop_back();
  text = data;
  return true;
}

LSTATUS SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
  std::wstring current;
  if (ReadText(key, name, type, current) && current == text) return ERROR_SUCCESS;
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS DeleteValue(HKEY key, const wchar_t* name) {
  const LSTATUS status = RegDeleteValueW(key, name);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LSTATUS OpenExplorerKey(const std::wstring& sid, const wchar_t* name, platform::ScopedRegKey& key) {
  return RegCreateKeyExW(HKEY_USERS, (sid + L"\\" + kExplorerKey + name).c_str(), 0, nullptr, 0,
                         KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.Out(), nullptr);
}

// The User Shell Folders form of a folder: below the profile it starts with
// %USERPROFILE%, as on Windows.
std::wstring UnexpandedPath(const std::wstring& path, const std::wstring& profile) {
  if (!profile.empty() && path.size() > profile.size() && path.compare(0, profile.size(), profile) == 0 &&
      path[profile.size()] == L'\\')
    return kProfileVariable + path.substr(profile.size());
  return path;
}

}  // namespace

namespace platform {

bool UpdateShellFolders(uint32_t uid) {
  Account account;
  if (!FindAccountByUid(uid, account)) {
    SetLastError(ERROR_NO_SUCH_USER);
    return false;
  }
  const std::wstring sid = UserSidString(uid);
  if (sid.empty()) return false;
  User user;
  UserOfAccount(account, user);
  std::wstring profile;
  if (!LinuxPathToWindows(user.profile, profile)) profile.clear();
  ScopedRegKey current;
  ScopedRegKey unexpanded;
  LSTATUS status = OpenExplorerKey(sid, kShellFoldersKey, current);
  if (status == ERROR_SUCCESS) status = OpenExplorerKey(sid, kUserShellFoldersKey, unexpanded);
  for (const Folder& folder : kFolders) {
    if (status != ERROR_SUCCESS) break;
    if (!folder.shellFolder) continue;
    const std::string path = FolderPath(folder, user);
    std::wstring windows;
    if (!path.empty() && IsDirectory(path) && LinuxPathToWindows(path, windows)) {
      status = SetText(current.Get(), folder.shellFolder, REG_SZ, windows);
      if (status == ERROR_SUCCESS)
        status = SetText(unexpanded.Get(), folder.shellFolder, REG_EXPAND_SZ, UnexpandedPath(windows, profile));
    } else {
      status = DeleteValue(current.Get(), folder.shellFolder);
      if (status == ERROR_SUCCESS) status = DeleteValue(unexpanded.Get(), folder.shellFolder);
    }
  }
  if (status == ERROR_SUCCESS) return true;
  SetLastError(static_cast<DWORD>(status));
  return false;
}

}  // namespace platform

// --- Change notification ------------------------------------------------------

namespace {
std::atomic<unsigned long> g_shellNotifications{0};
}  // namespace

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
  if (eventId != SHCNE_ASSOCCHANGED || item1 || item2) {
    platform::FailUnsupported("SHChangeNotify", "an event other than SHCNE_ASSOCCHANGED without items",
                              ERROR_NOT_SUPPORTED);
    return;
  }
  (void)flags;
  g_shellNotifications.fetch_add(1, std::memory_order_relaxed);
}

namespace platform {

unsigned long ShellChangeNotificationCount() { return g_shellNotifications.load(std::memory_order_relaxed); }

}  // namespace platform
