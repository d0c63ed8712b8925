/*
 * Expands patterns with %macro% parts into concrete paths, each paired with the user hive it
 * belongs to, or with an empty name for the machine. A pattern is split into literals and macro
 * names, a row of handlers is asked for each name until one claims it, and the values are combined
 * hive by hive. A registry reference may hold patterns of its own, so pattern, macro and reference
 * expansion call one another; they share one Nesting that bounds the work. Variables inside stored
 * values are resolved separately, with a VariableChain that stops loops.
 */
#include "common/foundation/PathMacros.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "platform/environment.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/system.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// How deep registry references nest in one another and environment values
// name further variables before the rest stays unexpanded. Real patterns and
// environments nest a handful of levels; registry data that loops (a
// variable that names itself, directly or through others) must end long
// before the stack does.
constexpr int kMaxExpansionDepth = 32;
// How many nested references, and how many variables, one expansion follows
// at most. Depth alone doesn't bound the work: a variable whose value names
// itself inside a nested reference makes every level several times as wide
// as the one above it. Real expansions stay far below (a profile list, the
// sub-keys of one key).
constexpr size_t kMaxNestedReferences = 4096;
constexpr size_t kMaxVariableLookups = 4096;

constexpr wxChar kMacroMark = '%';
constexpr const wxChar* kEscapedMark = wxT("%%");
// Both names are compared with a value name already turned to lower case, so they must stay in
// lower case.
constexpr const wxChar* kAllKeys = wxT("%allkeys%");
constexpr const wxChar* kAllValueNames = wxT("%allvaluenames%");

constexpr const wxChar* kProfileListKey = wxT("Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
constexpr const wxChar* kMachineEnvironmentKey =
    wxT("System\\CurrentControlSet\\Control\\Session Manager\\Environment");
constexpr const wxChar* kUserEnvironmentKey = wxT("Environment");
constexpr const wxChar* kUserShellFoldersKey =
    wxT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
// The hkcu root makes this a per-user reference, read in the hives below HKEY_USERS and not just
// for the current account. The %s takes the value name.
constexpr const wxChar* kShellFolderReference =
    wxT("hkcu\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\%s");
constexpr const wxChar* kAllSidsReference =
    wxT("hklm\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\%allkeys%");
// The key part contains a reference of its own. The doubled marks survive the outer split and
// become %allkeys% in the inner name, which lists the SIDs; the outer reference then reads
// ProfileImagePath below each of them.
constexpr const wxChar* kAllProfilesReference =
    wxT("hklm\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\%hklm\\Software\\Microsoft\\Windows ")
        wxT("NT\\CurrentVersion\\ProfileList\\%%allkeys%%%\\ProfileImagePath");
// This hive is no user's, and USERPROFILE resolved for it gives the all-users profile.
constexpr const wxChar* kDefaultHive = wxT(".DEFAULT");
constexpr const wxChar* kProgramFilesX86Suffix = wxT(" (x86)");

// Buffer sizes of the system calls, in characters with the NUL.
constexpr DWORD kFolderPathSize = 261;
constexpr DWORD kComputerNameSize = 16;

struct NamePair {
  const wxChar* name;
  const wxChar* value;
};

// Keys are lower case because MapShellFolderName compares exactly. The right side is the value
// name in the registry: "my documents" is stored as Personal.
const NamePair kShellFolderNames[] = {
    {wxT("application data"), wxT("AppData")},
    {wxT("cookies"), wxT("Cookies")},
    {wxT("desktop"), wxT("Desktop")},
    {wxT("favorites"), wxT("Favorites")},
    {wxT("nethood"), wxT("NetHood")},
    {wxT("my documents"), wxT("Personal")},
    {wxT("printhood"), wxT("PrintHood")},
    {wxT("recent files"), wxT("Recent")},
    {wxT("sendto"), wxT("SendTo")},
    {wxT("my music"), wxT("My Music")},
    {wxT("my videos"), wxT("My Video")},
    {wxT("start menu"), wxT("Start Menu")},
    {wxT("templates"), wxT("Templates")},
    {wxT("program groups"), wxT("Programs")},
    {wxT("startup"), wxT("Startup")},
    {wxT("local application data"), wxT("Local AppData")},
    {wxT("temporary internet files"), wxT("Cache")},
    {wxT("history"), wxT("History")},
    {wxT("my pictures"), wxT("My Pictures")},
    {wxT("fonts"), wxT("Fonts")},
    {wxT("cd burn area"), wxT("CD Burning")},
    {wxT("common admin tools"), wxT("Administrative Tools")},
};

struct CommonFolder {
  const wxChar* name;
  int csidl;
};

// The numbers go to SHGetFolderPathW as its folder id. "common admin tools" and "program groups"
// are also in the shell folder table; the handler for this table runs first, so the other one is
// asked just when no path is found here.
const CommonFolder kCommonFolders[] = {
    {wxT("common admin tools"), 47},
    {wxT("common application data"), 35},
    {wxT("common desktop"), 25},
    {wxT("common documents"), 46},
    {wxT("common favorites"), 31},
    {wxT("common music"), 53},
    {wxT("common pictures"), 54},
    {wxT("common program groups"), 23},
    {wxT("common start menu"), 22},
    {wxT("common startup"), 24},
    {wxT("common videos"), 55},
    {wxT("control panel"), 3},
    {wxT("program files"), 38},
    {wxT("program files (x86)"), 42},
    {wxT("common program files"), 43},
    {wxT("common program files (x86)"), 44},
    {wxT("program groups"), 2},
    {wxT("system"), 37},
    {wxT("windows"), 36},
};

// The two arrays run in parallel: sids[i] is the hive of values[i]. Adding through this function
// keeps their lengths equal, which the combining step relies on when it uses one index for both.
void Append(wxArrayString& values, wxArrayString& sids, const wxString& value, const wxString& sid) {
  values.Add(value);
  sids.Add(sid);
}

// The names of every hive under HKEY_USERS, in enumeration order.
wxArrayString UserHives() {
  wxArrayString hives;
  RegistryKey users(RegistryKey::HKUSR, wxString());
  wxString name;
  long index = 0;
  for (bool more = users.GetFirstKey(name, index); more; more = users.GetNextKey(name, index)) hives.Add(name);
  return hives;
}

// An empty sub-key names the hive itself, without a trailing backslash.
wxString HiveKeyName(const wxString& hive, const wxString& subKey) {
  return subKey.empty() ? hive : hive + wxT("\\") + subKey;
}

// The SIDs whose hives expansion leaves out: the service accounts.
bool IsServiceAccount(const wxString& sidText) {
  const SharedSid sid(sidText);
  // Hive names that give no SID are not treated as service accounts, so their values stay in.
  if (sid.IsNull()) return false;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid})
    if (sid == SharedSid::CreateWellKnown(type)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The registry environment

// The variables being resolved on the way to the current one, each with the
// hive it is resolved for: a variable met again inside its own value stays
// as it stands instead of going round forever.
class VariableChain {
 public:
  class Link {
   public:
    // The key is pushed here and popped in the destructor, so links have to end in the reverse
    // order of their making. As local variables of nested calls they do.
    Link(VariableChain& chain, const wxString& key) : chain_(chain) { chain_.keys_.push_back(key); }
    ~Link() { chain_.keys_.pop_back(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

   private:
    VariableChain& chain_;
  };

  // Windows ignores case in variable names, so Path and PATH give the same key. The hive is part
  // of it: a user's PATH may contain the machine's PATH without that counting as a loop.
  static wxString KeyOf(const wxString& name, const wxString& sid) { return sid + wxT("\n") + name.Upper(); }
  bool Contains(const wxString& key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
  int Depth() const { return static_cast<int>(keys_.size()); }
  // Counts one lookup; false once the expansion has used up its lookups.
  bool TakeLookup() {
    // Unlike the depth, this number isn't given back when a link ends, so it limits the total work
    // of one expansion and not just its nesting.
    if (lookups_ == 0) return false;
    --lookups_;
    return true;
  }

 private:
  std::vector<wxString> keys_;
  size_t lookups_ = kMaxVariableLookups;
};

// Declared early because the three functions form a circle: the text is searched for variables, a
// variable is read from a key, and the value read may hold further variables.
void ExpandEnvironment(wxString& text, const wxString& sid, VariableChain& chain);

// A text value as stored; REG_EXPAND_SZ values expanded for the hive (empty:
// the machine).
bool ReadExpandedValue(RegistryKey& key, const wxString& name, const wxString& sid, VariableChain& chain,
                       wxString& value) {
  DWORD type = REG_NONE;
  if (!key.QueryStringValue(name, value, true, &type)) return false;
  // The caller's chain is passed on, so a variable already being resolved is recognised inside
  // this value. Other text types keep their percent signs.
  if (type == REG_EXPAND_SZ) ExpandEnvironment(value, sid, chain);
  return true;
}

// ProfilesDirectory and AllUsersProfile of the profile list, joined.
bool AllUsersProfile(VariableChain& chain, wxString& value) {
  RegistryKey list(RegistryKey::HKLM, kProfileListKey);
  wxString allUsers;
  wxString directory;
  if (!list.QueryStringValue(wxT("AllUsersProfile"), allUsers)) return false;
  if (!ReadExpandedValue(list, wxT("ProfilesDirectory"), wxString(), chain, directory)) return false;
  value = directory;
  // Adds the separator only where the directory doesn't already end in one: "D:\" and "All Users"
  // must give "D:\All Users".
  if (!value.EndsWith(wxT("\\"))) value += wxT("\\");
  value += allUsers;
  return true;
}

bool SystemWindowsDirectory(wxString& value) {
  WCHAR buffer[kFolderPathSize];
  const UINT length = GetSystemWindowsDirectoryW(buffer, kFolderPathSize);
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer's size is a failure too.
  if (length == 0 || length >= kFolderPathSize) return false;
  value = wxString(buffer, length);
  return true;
}

// The variables every Windows system has, for a name no environment holds.
bool BuiltInVariable(const wxString& name, VariableChain& chain, wxString& value) {
  if (name.CmpNoCase(wxT("ALLUSERSPROFILE")) == 0) return AllUsersProfile(chain, value);
  if (name.CmpNoCase(wxT("ProgramFiles")) == 0) {
    value = GetCommonFolderPath(wxT("Program Files"));
    return true;
  }
  if (name.CmpNoCase(wxT("ProgramFiles (x86)")) == 0) {
    value = GetCommonFolderPath(wxT("Program Files (x86)"));
    // Not all systems have this folder. With no path the variable stays in the text as it stands.
    return !value.empty();
  }
  if (name.CmpNoCase(wxT("SystemRoot")) == 0) return SystemWindowsDirectory(value);
  if (name.CmpNoCase(wxT("SystemDrive")) == 0) {
    if (!SystemWindowsDirectory(value)) return false;
    // Everything before the first backslash: "C:\Windows" gives "C:".
    value = value.BeforeFirst('\\');
    return true;
  }
  if (name.CmpNoCase(wxT("COMPUTERNAME")) == 0) {
    WCHAR buffer[kComputerNameSize];
    DWORD size = kComputerNameSize;
    // On success the call sets size to the length without the NUL, which is what the string needs.
    value = GetComputerNameW(buffer, &size) ? wxString(buffer, size) : wxString();
    return true;
  }
  return false;
}

// The value of one variable for the hive (empty: the machine); false when it
// stays as it stands.
bool LookUpVariable(const wxString& name, const wxString& sid, VariableChain& chain, wxString& value) {
  const wxString key = VariableChain::KeyOf(name, sid);
  // The lookup is counted last, so a variable refused for its depth or for a loop uses up none of
  // the budget.
  if (chain.Depth() >= kMaxExpansionDepth || chain.Contains(key) || !chain.TakeLookup()) return false;
  // Holds the name in the chain until this function returns, and so during the expansion of
  // whatever value is found below.
  VariableChain::Link link(chain, key);

  // The user's own environment comes first, then the machine's, then the values worked out in
  // code. The first that has the name wins.
  if (!sid.empty()) {
    RegistryKey user(RegistryKey::HKUSR, HiveKeyName(sid, kUserEnvironmentKey));
    if (ReadExpandedValue(user, name, sid, chain, value)) return true;
  }
  RegistryKey machine(RegistryKey::HKLM, kMachineEnvironmentKey);
  // Expanded with an empty hive even when a user asked, so variables inside a machine value are
  // looked up machine-wide.
  if (ReadExpandedValue(machine, name, wxString(), chain, value)) return true;
  const bool isUserProfile = name.CmpNoCase(wxT("USERPROFILE")) == 0;
  // USERPROFILE is worked out from the profile list, which takes a hive to look under. Without one
  // it goes to the built-in names, which don't include it, and stays as it stands.
  if (sid.empty() || !isUserProfile) return BuiltInVariable(name, chain, value);
  if (sid == kDefaultHive) return AllUsersProfile(chain, value);
  RegistryKey profile(RegistryKey::HKLM, wxString(kProfileListKey) + wxT("\\") + sid);
  return ReadExpandedValue(profile, wxT("ProfileImagePath"), wxString(), chain, value);
}

void ExpandEnvironment(wxString& text, const wxString& sid, VariableChain& chain) {
  size_t start = text.find(kMacroMark);
  while (start != wxString::npos) {
    const size_t end = text.find(kMacroMark, start + 1);
    if (end == wxString::npos) break;
    wxString value;
    if (!LookUpVariable(text.substr(start + 1, end - start - 1), sid, chain, value)) {
      // With A unknown, "%A%TEMP%" is searched again from its second mark, which then opens TEMP.
      start = end;  // the closing mark may open the next variable
      continue;
    }
    // The inside of the value isn't searched again, since it was expanded when read if its type
    // asked for that. Example: if A is "C:\%", "%A%TEMP%" becomes "C:\%TEMP%", and the search goes
    // on at 0 + 4 - 1 = 3, the mark that opens TEMP.
    text.replace(start, end - start + 1, value);
    // From the value's last character on, so a value ending in a mark opens
    // the next variable.
    start = text.find(kMacroMark, value.empty() ? start : start + value.length() - 1);
  }
}

// ---------------------------------------------------------------------------
// Patterns, macros and registry references

// How far one expansion has gone into nested registry references.
class Nesting {
 public:
  // One level deeper while it lives.
  class Level {
   public:
    // Counts up for the lifetime of the object, so each way out of the nested branch lowers the
    // depth again.
    explicit Level(Nesting& nesting) : nesting_(nesting) { ++nesting_.depth_; }
    ~Level() { --nesting_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Nesting& nesting_;
  };

  bool AtLimit() const { return depth_ >= kMaxExpansionDepth; }
  // Counts one nested reference; false once the expansion has used them up.
  bool TakeReference() {
    // References aren't given back when a level ends. Depth limits the stack, this limits the
    // total.
    if (references_ == 0) return false;
    --references_;
    return true;
  }

 private:
  int depth_ = 0;
  size_t references_ = kMaxNestedReferences;
};

bool ExpandPatternAt(const wxString& pattern, wxArrayString& paths, wxArrayString& sids, bool dropDuplicates,
                     Nesting& nesting);
bool ExpandMacroAt(const wxString& name, wxArrayString& values, wxArrayString& sids, Nesting& nesting);
bool GetKnownFolderPathsAt(IKnownFolderManager* manager, REFKNOWNFOLDERID id, wxArrayString& values,
                           wxArrayString& sids, const wxString& sid, wxString& singlePath, int depth);

// The pieces of a pattern: literal, macro name, literal, ... split at single
// marks; "%%" splits nothing and is unescaped in every piece.
wxArrayString Tokenize(const wxString& pattern) {
  // Marks are paired from left to right, and pieces at odd positions are macro names: "a%b%c"
  // gives a, b and c. In "%%x%%%" the first two marks of the closing three are the escaped one and
  // the third splits.
  wxArrayString pieces;
  wxString piece;
  for (size_t i = 0; i < pattern.length(); ++i) {
    if (pattern[i] != kMacroMark) {
      piece += pattern[i];
    } else if (i + 1 < pattern.length() && pattern[i + 1] == kMacroMark) {
      piece += kEscapedMark;
      ++i;
    } else {
      pieces.Add(piece);
      piece.clear();
    }
  }
  pieces.Add(piece);
  // Done after splitting, so an unescaped mark can't be taken for a macro's border here. In a
  // macro name it can open a macro of the next level.
  for (wxString& each : pieces) each.Replace(kEscapedMark, wxString(kMacroMark));
  return pieces;
}

// Every sub-key name or every value name of an open key.
void AppendNames(RegistryKey& key, bool subKeys, const wxString& sid, wxArrayString& values, wxArrayString& sids) {
  wxString name;
  long index = 0;
  bool more = subKeys ? key.GetFirstKey(name, index) : key.GetFirstValue(name, index);
  while (more) {
    Append(values, sids, name, sid);
    more = subKeys ? key.GetNextKey(name, index) : key.GetNextValue(name, index);
  }
}

// One value of a key for a reference: every sub-key or value name, or the
// text of the value. False when the value can't be read as text.
bool ReadReferenceValue(RegistryKey& key, const wxString& valueName, const wxString& sid, wxArrayString& values,
                        wxArrayString& sids) {
  if (valueName == kAllKeys || valueName == kAllValueNames) {
    // A list counts as read even when the key can't be opened or has no names, so for a machine
    // key the fallback isn't used then.
    if (key.Open(RegistryKey::Read)) AppendNames(key, valueName == kAllKeys, sid, values, sids);
    return true;
  }
  wxString text;
  // A new chain for each value read: the limits on variables hold per value and not for the whole
  // pattern.
  VariableChain chain;
  if (!ReadExpandedValue(key, valueName, sid, chain, text)) return false;
  // An empty text was read, so the result is still true, but it adds no value.
  if (!text.empty()) Append(values, sids, text, sid);
  return true;
}

// [!]root\key path\value[|fallback]: appends what the reference names; false
// when it names nothing (and has no fallback).
bool ExpandRegistryReference(const wxString& reference, wxArrayString& values, wxArrayString& sids, Nesting& nesting) {
  // Root names are recognised in any case. A name that doesn't begin with hk or !hk is left to the
  // handlers that follow.
  const wxString lower = reference.Lower();
  if (!((lower.StartsWith(wxT("hk")) && lower.length() >= 3) || (lower.StartsWith(wxT("!hk")) && lower.length() >= 4)))
    return false;

  // Split at the last bar, so bars further left stay with the key: "hklm\K\V|D:\X" has the key
  // part "hklm\K\V" and the fallback "D:\X".
  const bool hasFallback = reference.Find('|', true) != wxNOT_FOUND;
  const wxString keyPart = hasFallback ? reference.BeforeLast('|') : reference;
  const wxString fallback = hasFallback ? reference.AfterLast('|') : wxString();
  wxString valueName = keyPart.AfterLast('\\').Lower();
  wxString keyPath = keyPart.BeforeLast('\\');

  // A leading "!" on the key path or on the value name keeps the percent signs in that part
  // literal. The two list names are answered by the reading step and are no nested patterns.
  const bool nestedKey = !keyPath.StartsWith(wxT("!")) && keyPath.Contains(wxString(kMacroMark));
  const bool nestedValue = !valueName.empty() && !valueName.StartsWith(wxT("!")) &&
                           valueName.Contains(wxString(kMacroMark)) && valueName != kAllKeys &&
                           valueName != kAllValueNames;
  if (nestedKey || nestedValue) {
    if (nesting.AtLimit()) return false;
    const Nesting::Level level(nesting);
    // Both parts are expanded as patterns, and a part without macros comes back as its one self.
    // The hives found on the way are dropped, because the inner references decide which hive a
    // value belongs to.
    wxArrayString keys, keySids, names, nameSids;
    if (keyPath.StartsWith(wxT("!"))) {
      keys.Add(keyPath.Mid(1));
    } else {
      ExpandPatternAt(keyPath, keys, keySids, false, nesting);
    }
    if (valueName.StartsWith(wxT("!"))) {
      names.Add(valueName.Mid(1));
    } else {
      ExpandPatternAt(valueName, names, nameSids, false, nesting);
    }
    for (const wxString& key : keys) {
      for (const wxString& name : names) {
        // Keys and names are paired in full, so 2 keys and 3 names cost 6 references. When the
        // budget runs out, the values gathered so far are the result.
        if (!nesting.TakeReference()) return true;
        wxString inner = key + wxT("\\") + name;
        // Each inner reference carries the fallback along, so it is applied where a single value
        // is missing.
        if (hasFallback) inner += wxT("|") + fallback;
        ExpandRegistryReference(inner, values, sids, nesting);
      }
    }
    // A nested reference claims the name even when none of its inner ones gave a value, and no
    // later handler is asked.
    return true;
  }

  // The signs have done their work above and are no part of the registry names.
  if (keyPath.StartsWith(wxT("!"))) keyPath.Remove(0, 1);
  if (valueName.StartsWith(wxT("!"))) valueName.Remove(0, 1);

  // A reference with "!" is never per-user: "!hkcu\..." is the current
  // account's own hive.
  const bool perUser =
      (lower.StartsWith(wxT("hkcu")) && lower.length() > 4) || (lower.StartsWith(wxT("hku")) && lower.length() > 3);
  if (perUser) {
    // The root is dropped and the rest is read below each hive: "hkcu\Software\K\V" reads V in
    // Software\K of one hive after another. Hives without the key are passed over.
    const wxString subPath = keyPath.AfterFirst('\\');
    for (const wxString& hive : UserHives()) {
      RegistryKey key(RegistryKey::HKUSR, HiveKeyName(hive, subPath));
      if (!key.Open(RegistryKey::Read)) continue;
      ReadReferenceValue(key, valueName, hive, values, sids);
    }
    // One hive with a value is enough. The fallback is for the case that nothing has been
    // gathered.
    if (!values.empty()) return true;
  } else {
    RegistryKey key(keyPath);
    if (ReadReferenceValue(key, valueName, wxString(), values, sids)) return true;
  }
  if (!hasFallback) return false;
  // The fallback is a pattern itself and may hold macros, which count against the same limits.
  ExpandPatternAt(fallback, values, sids, false, nesting);
  return true;
}

bool ExpandAllDrives(const wxString& name, wxArrayString& values, wxArrayString& sids) {
  if (name.Lower() != wxT("alldrives")) return false;
  const StringHashSet drives = GetFixedMountPaths();
  wxArrayString sorted;
  for (const wxString& drive : drives) sorted.Add(drive);
  sorted.Sort();  // the set's own order means nothing
  for (const wxString& drive : sorted) Append(values, sids, drive, wxString());
  return true;
}

bool ExpandAllProfiles(wxArrayString& values, wxArrayString& sids, Nesting& nesting) {
  return ExpandRegistryReference(kAllProfilesReference, values, sids, nesting);
}

bool ExpandCommonFolder(const wxString& name, wxArrayString& values, wxArrayString& sids) {
  const wxString lower = name.Lower();
  bool claimed = false;
  // These two names stand for two folders on a system that has both: the (x86) one is added first,
  // then the plain one. The name with the suffix doesn't match here, so the recursion ends after
  // one step.
  if (lower == wxT("program files") || lower == wxT("common program files"))
    claimed = ExpandCommonFolder(name + kProgramFilesX86Suffix, values, sids);
  const wxString path = GetCommonFolderPath(name);
  if (path.empty()) return claimed;
  Append(values, sids, path, wxString());
  return true;
}

bool ExpandShellFolder(const wxString& name, wxArrayString& values, wxArrayString& sids, Nesting& nesting) {
  // A name missing from the table is used as the value name itself, so folders can also be given
  // by the name they have in the registry.
  return ExpandRegistryReference(wxString::Format(kShellFolderReference, MapShellFolderName(name.Lower())), values,
                                 sids, nesting);
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(a.Data4, a.Data4 + sizeof a.Data4, b.Data4);
}

bool ExpandKnownFolder(const wxString& name, wxArrayString& values, wxArrayString& sids, Nesting& nesting) {
  if (!IsVistaOrLater()) return false;
  // UuidFromStringW takes a buffer it could write to, hence the copy. It expects the GUID without
  // braces; any other name fails here and goes to the next handler.
  std::wstring text = name.ToStdWstring();
  UUID id;
  if (UuidFromStringW(&text[0], &id) != RPC_S_OK) return false;
  // The lookup below answers the profile folder through its single path, which isn't used here, so
  // the list of profiles is built from the registry instead.
  if (SameGuid(id, FOLDERID_Profile)) return ExpandAllProfiles(values, sids, nesting);
  platform::ScopedRef<IKnownFolderManager> manager;
  if (FAILED(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                              manager.OutVoid())))
    return false;
  wxString single;
  return GetKnownFolderPathsAt(manager.Get(), id, values, sids, wxString(), single, 0);
}

// The variable in every user hive whose environment changes it, then the
// machine's.
bool ExpandEnvironmentVariable(const wxString& name, wxArrayString& values, wxArrayString& sids) {
  const wxString variable = wxString(kMacroMark) + name + kMacroMark;
  wxArrayString hives = UserHives();
  // The empty name stands for the machine and comes last.
  hives.Add(wxString());
  for (const wxString& hive : hives) {
    wxString text = variable;
    ExpandRegistryEnvironment(text, hive);
    // Unchanged text means that the variable wasn't resolved for this hive. A machine-wide
    // variable resolves for user hives as well: with two hives it gives three entries, which a
    // caller may reduce by dropping duplicates.
    if (text != variable) Append(values, sids, text, hive);
  }
  return !values.empty();
}

typedef bool (*MacroHandler)(const wxString& name, wxArrayString& values, wxArrayString& sids, Nesting& nesting);

// In order; the first that claims the name gives the values.
const MacroHandler kMacroHandlers[] = {
    [](const wxString& n, wxArrayString& v, wxArrayString& s, Nesting&) { return ExpandAllDrives(n, v, s); },
    [](const wxString& n, wxArrayString& v, wxArrayString& s, Nesting& nesting) {
      return n == wxT("allsids") && ExpandRegistryReference(kAllSidsReference, v, s, nesting);
    },
    [](const wxString& n, wxArrayString& v, wxArrayString& s, Nesting& nesting) {
      return n == wxT("allprofiles") && ExpandAllProfiles(v, s, nesting);
    },
    ExpandRegistryReference,
    [](const wxString& n, wxArrayString& v, wxArrayString& s, Nesting&) { return ExpandCommonFolder(n, v, s); },
    ExpandShellFolder,
    ExpandKnownFolder,
    [](const wxString& n, wxArrayString& v, wxArrayString& s, Nesting&) { return ExpandEnvironmentVariable(n, v, s); },
};

bool ExpandMacroAt(const wxString& name, wxArrayString& values, wxArrayString& sids, Nesting& nesting) {
  for (const MacroHandler handler : kMacroHandlers) {
    // A handler that declines may have added values first, so both arrays are emptied before each
    // try. Whatever the caller had in them is lost.
    values.clear();
    sids.clear();
    if (handler(name, values, sids, nesting)) return true;
  }
  values.clear();
  sids.clear();
  return false;
}

bool ExpandPatternAt(const wxString& pattern, wxArrayString& paths, wxArrayString& sids, bool dropDuplicates,
                     Nesting& nesting) {
  const wxArrayString pieces = Tokenize(pattern);
  // Rounds down: 3 pieces are one macro and a literal after it, 2 pieces are one macro that
  // nothing follows.
  const size_t macroCount = pieces.size() / 2;
  if (macroCount == 0) {
    Append(paths, sids, pattern, wxString());
    return true;
  }
  // Piece 2i is the literal before macro i, piece 2i + 1 its name.
  std::vector<wxArrayString> macroValues(macroCount);
  std::vector<wxArrayString> macroSids(macroCount);
  wxArrayString hives;  // distinct, in the order first met
  for (size_t i = 0; i < macroCount; ++i) {
    // The result isn't tested. A macro nobody claims has no values, and the combining below then
    // yields no path for the pattern.
    ExpandMacroAt(pieces[2 * i + 1], macroValues[i], macroSids[i], nesting);
    for (const wxString& sid : macroSids[i])
      if (hives.Index(sid, true) == wxNOT_FOUND) hives.Add(sid);
  }
  const bool trailingLiteral = pieces.size() > 2 * macroCount;

  // Example: in "%A%\%B%", A has the machine-wide value "D:" and B the value "x" in one user's
  // hive. The machine gets no path, for it has no B, and the user gets "D:\x".
  for (const wxString& hive : hives) {
    if (!hive.empty() && IsServiceAccount(hive)) continue;
    // A hive's paths combine its own values with the machine-wide ones; the
    // machine's paths use machine-wide values only.
    wxArrayString combinations;
    // One empty start value, so the first macro has something to extend. With 2 and 3 fitting
    // values the list grows to 2 and then to 6.
    combinations.Add(wxString());
    for (size_t i = 0; i < macroCount; ++i) {
      wxArrayString next;
      for (size_t v = 0; v < macroValues[i].size(); ++v) {
        if (!macroSids[i][v].empty() && macroSids[i][v] != hive) continue;
        // The first macro varies fastest: a, b followed by 1, 2 gives a1, b1, a2, b2.
        for (const wxString& combination : combinations) next.Add(combination + pieces[2 * i] + macroValues[i][v]);
      }
      combinations = next;
    }
    for (wxString& combination : combinations) {
      if (trailingLiteral) combination += pieces.Last();
      // The search covers paths the caller already had in the array. A path found for two hives
      // stays with the first, and the comparison minds case.
      if (dropDuplicates && paths.Index(combination, true) != wxNOT_FOUND) continue;
      Append(paths, sids, combination, hive);
    }
  }
  return true;
}

bool GetKnownFolderPathsAt(IKnownFolderManager* manager, REFKNOWNFOLDERID id, wxArrayString& values,
                           wxArrayString& sids, const wxString& sid, wxString& singlePath, int depth) {
  if (SameGuid(id, FOLDERID_Profile)) {
    wxString profile = wxT("%USERPROFILE%");
    ExpandRegistryEnvironment(profile, sid);
    // Appended and not assigned, so singlePath has to be empty on entry.
    singlePath += profile;
    return true;
  }
  if (!manager || depth >= kMaxExpansionDepth) return false;
  platform::ScopedRef<IKnownFolder> folder;
  KF_CATEGORY category = KF_CATEGORY_VIRTUAL;
  if (FAILED(manager->GetFolder(id, folder.Out())) || FAILED(folder->GetCategory(&category))) return false;

  // These folders have one place for all users. With no hive given it goes into the arrays under
  // the empty name, otherwise into singlePath.
  if (category == KF_CATEGORY_FIXED || category == KF_CATEGORY_COMMON) {
    PWSTR path = nullptr;
    if (FAILED(folder->GetPath(0, &path))) return false;
    const wxString text(path);
    // The path from GetPath belongs to the caller and is released once it has been copied.
    CoTaskMemFree(path);
    if (sid.empty()) {
      Append(values, sids, text, wxString());
    } else {
      singlePath = text;
    }
    return true;
  }
  // Folders of the remaining categories, virtual ones among them, are left to the caller as not
  // found.
  if (category != KF_CATEGORY_PERUSER) return false;

  wxArrayString hives;
  if (!sid.empty()) {
    hives.Add(sid);
  } else {
    for (const wxString& hive : UserHives())
      if (hive != kDefaultHive) hives.Add(hive);
  }
  // A folder with a place of its own has a value named by its GUID under User Shell Folders in the
  // user's hive.
  const wxString valueName = GuidToString(id, true);
  for (const wxString& hive : hives) {
    RegistryKey folders(RegistryKey::HKUSR, HiveKeyName(hive, kUserShellFoldersKey));
    if (!folders.Open(RegistryKey::Read)) continue;
    wxString path;
    DWORD type = REG_NONE;
    if (folders.QueryStringValue(valueName, path, true, &type)) {
      if (type == REG_EXPAND_SZ) ExpandRegistryEnvironment(path, hive);
    } else {
      // Not moved: the folder's place below its parent.
      KNOWNFOLDER_DEFINITION definition = KNOWNFOLDER_DEFINITION();
      if (SUCCEEDED(folder->GetFolderDefinition(&definition))) {
        wxArrayString unusedValues, unusedSids;
        wxString parent;
        // Passing the hive makes the call answer in `parent` and leave the two arrays alone. It
        // climbs until it reaches the profile or a folder with a place of its own: the parent
        // "D:\Users\x" and the relative path "Documents" give "D:\Users\x\Documents". The depth
        // limit ends a chain of parents that doesn't stop.
        if (GetKnownFolderPathsAt(manager, definition.fidParent, unusedValues, unusedSids, hive, parent, depth + 1))
          path = parent + wxT("\\") + wxString(definition.pszRelativePath ? definition.pszRelativePath : L"");
        // The definition's strings are the caller's to free, also when the parent wasn't found,
        // and not before the relative path has been used.
        FreeKnownFolderDefinitionFields(&definition);
      }
    }
    if (sid.empty()) {
      if (!path.empty()) Append(values, sids, path, hive);
    } else {
      singlePath = path;
      break;
    }
  }
  return true;
}

}  // namespace

wxArrayString ExpandPathPattern(const wxString& pattern, const PathSet* admittedShares) {
  ThreadLogNull silence;
  wxArrayString paths, sids;
  ExpandPathMacros(pattern, paths, sids, true);
  wxArrayString kept;
  for (wxString path : paths) {
    // An empty answer means there is no long form to use, and the path stays as it was expanded.
    const wxString longPath = GetLongPath(path);
    if (!longPath.empty()) path = longPath;
    // Removable and network drives come and go; a share is kept when no set
    // is given or the set admits it.
    if (IsRemovableOrNetworkPath(path) &&
        (!path.StartsWith(wxT("\\\\")) || (admittedShares && !IsUnderAnyPath(path, *admittedShares))))
      continue;
    // Reached by local paths on fixed drives and by admitted shares. A network drive with a letter
    // doesn't get here even if its share is in the set, because just paths that begin with two
    // backslashes are compared with it.
    kept.Add(path);
  }
  return kept;
}

bool ExpandPathMacros(const wxString& pattern, wxArrayString& paths, wxArrayString& sids, bool dropDuplicates) {
  ThreadLogNull silence;
  // The limits start afresh here. Code already inside an expansion has to call ExpandPatternAt
  // with the Nesting it was given, or nested references would no longer be bounded.
  Nesting nesting;
  return ExpandPatternAt(pattern, paths, sids, dropDuplicates, nesting);
}

bool ExpandMacro(const wxString& name, wxArrayString& values, wxArrayString& sids) {
  ThreadLogNull silence;
  Nesting nesting;
  return ExpandMacroAt(name, values, sids, nesting);
}

void ExpandRegistryEnvironment(wxString& text, const wxString& sid) {
  ThreadLogNull silence;
  // A new chain, so the text handed in must not itself be a value that is being resolved under
  // another one.
  VariableChain chain;
  ExpandEnvironment(text, sid, chain);
}

wxString GetCommonFolderPath(const wxString& name) {
  ThreadLogNull silence;
  const wxString lower = name.Lower();
  const auto folder = std::find_if(std::begin(kCommonFolders), std::end(kCommonFolders),
                                   [&](const CommonFolder& entry) { return lower == entry.name; });
  // An unknown name and a folder the system can't give look the same to callers: both are an empty
  // string.
  if (folder == std::end(kCommonFolders)) return wxString();
  WCHAR path[kFolderPathSize];
  if (FAILED(SHGetFolderPathW(nullptr, folder->csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return wxString();
  return GetLongPath(path);
}

wxArrayString GetShellFolderPaths(const wxString& name) {
  ThreadLogNull silence;
  wxArrayString values, sids;
  Nesting nesting;
  // The result isn't needed, as a name that can't be resolved leaves the list empty.
  ExpandShellFolder(name, values, sids, nesting);
  return values;
}

bool GetKnownFolderPaths(IKnownFolderManager* manager, REFKNOWNFOLDERID id, wxArrayString& values, wxArrayString& sids,
                         const wxString& sid, wxString& singlePath) {
  ThreadLogNull silence;
  return GetKnownFolderPathsAt(manager, id, values, sids, sid, singlePath, 0);
}

wxString MapShellFolderName(const wxString& name) {
  // Compares exactly, so callers pass the name in lower case.
  for (const NamePair& entry : kShellFolderNames)
    if (name == entry.name) return entry.value;
  return name;
}
