/*
 * Wraps a registry key, named by a root handle and a subkey path, and opens it when an operation
 * first needs it. Readers, writers and enumerators call Open with the rights they need; it returns
 * at once if the held handle has them, and otherwise reopens the key with the old and new rights
 * together. The setters all end in SetValue, and string and binary reads go through
 * ReadValueBytes. System calls leave their result in m_lastError, which the log messages use. A
 * change watch belongs to the open handle, so closing the key ends it.
 */
#include "common/foundation/RegistryKey.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/ThreadLogNull.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"

#include <wx/log.h>

#include <vector>

namespace {

struct RootName {
  HKEY handle;
  const char* full;
  const char* abbreviation;
};

// RootHandle and GetName index this table by StdKey, so the rows must stand in that enum's order.
const RootName kRoots[RegistryKey::StdKeyCount] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
    {HKEY_USERS, "HKEY_USERS", "HKU"},
    {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA", "HKPD"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
    {HKEY_DYN_DATA, "HKEY_DYN_DATA", "HKDD"},
};

// The longest value and key names the enumeration reads.
constexpr DWORD kMaxValueName = 1024;
constexpr DWORD kMaxKeyName = 260;

void RemoveOneTrailingBackslash(wxString& name) {
  if (name.EndsWith("\\")) name.RemoveLast();
}

// The text of REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ data: wide characters,
// every trailing NUL cut (inner NULs of a multi-string stay).
wxString TextOfData(const MemoryBuffer& data) {
  const auto* chars = static_cast<const wchar_t*>(data.GetData());
  // The division counts whole characters only, so stray bytes at the end of malformed data are
  // dropped.
  size_t count = data.GetDataLen() / sizeof(wchar_t);
  while (count > 0 && chars[count - 1] == L'\0') --count;
  return count == 0 ? wxString() : wxString(chars, count);
}

}  // namespace

RegistryKey::RegistryKey() : m_root(HKEY_CLASSES_ROOT) {}

// Splits the root off at the first backslash, ignoring case and taking either spelling:
// "hkcu\Software\App\" gives HKEY_CURRENT_USER and "Software\App". If the first part is no known
// root, the whole text stays as a path under HKEY_CLASSES_ROOT.
RegistryKey::RegistryKey(const wxString& fullName) : m_root(HKEY_CLASSES_ROOT), m_name(fullName) {
  const wxString first = fullName.BeforeFirst('\\');
  for (const RootName& root : kRoots) {
    if (first.CmpNoCase(root.full) == 0 || first.CmpNoCase(root.abbreviation) == 0) {
      m_root = root.handle;
      m_name = fullName.AfterFirst('\\');
      RemoveOneTrailingBackslash(m_name);
      return;
    }
  }
}

RegistryKey::RegistryKey(StdKey root, const wxString& subKey)
    : m_root(RootHandle(root)), m_name(subKey) {
  RemoveOneTrailingBackslash(m_name);
}

RegistryKey::RegistryKey(const RegistryKey& parent, const wxString& subKey)
    : m_root(parent.m_root), m_name(parent.m_name) {
  // A parent that is a bare root gets no separator, since a path must not begin with one. An empty
  // subKey makes "Software" into "Software\", which the trim below turns back into the parent's
  // own path.
  if (!m_name.empty() && !subKey.StartsWith("\\")) m_name += '\\';
  m_name += subKey;
  RemoveOneTrailingBackslash(m_name);
}

RegistryKey::~RegistryKey() { Close(); }

HKEY RegistryKey::RootHandle(StdKey root) {
  return (root >= 0 && root < StdKeyCount) ? kRoots[root].handle : kRoots[HKCR].handle;
}

// Takes ownership of an open handle: Close will release it. The flags are set to ReadWrite without
// asking what the handle allows, and the root and name stay as they were, so a later reopen goes
// by those.
void RegistryKey::Attach(HKEY handle) {
  Close();
  m_key = handle;
  m_flags = ReadWrite;
}

wxString RegistryKey::GetName(bool shortPrefix) const {
  const RootName* root = &kRoots[HKCR];
  for (const RootName& candidate : kRoots) {
    if (candidate.handle == m_root) root = &candidate;
  }
  wxString name = shortPrefix ? root->abbreviation : root->full;
  if (!m_name.empty()) name << '\\' << m_name;
  return name;
}

// Read and ReadWrite are compared as whole masks, so holding only some of their bits doesn't grant
// the right. Notify is looked at only without full Read, because KEY_READ already includes
// KEY_NOTIFY. Backup adds no right here; Open, KeyExists and Create handle it through the create
// option.
REGSAM RegistryKey::RightsOf(uint32_t flags) {
  REGSAM rights = 0;
  if ((flags & Read) == Read)
    rights |= KEY_READ;
  else if (flags & Notify)
    rights |= KEY_NOTIFY;
  if ((flags & ReadWrite) == ReadWrite) rights |= KEY_WRITE;
  if (flags & Delete) rights |= DELETE;
  if (flags & View64) rights |= KEY_WOW64_64KEY;
  if (flags & View32) rights |= KEY_WOW64_32KEY;
  return rights;
}

wxString RegistryKey::ValuePath(const wxString& valueName) const { return GetName() + '\\' + valueName; }

void RegistryKey::CloseChangeEvent() {
  if (m_changeEvent) CloseHandle(m_changeEvent);
  m_changeEvent = nullptr;
  m_monitor = 0;
}

bool RegistryKey::Open(uint32_t flags) {
  // Saved before Close, which clears m_monitor along with the event.
  const uint32_t monitor = m_monitor;
  if (m_key) {
    if ((flags & ~m_flags) == 0) return true;
    // Keeps the rights already held, so that a key open for reading and now asked for writing can
    // still do both. The old handle is released first, so if the reopen fails the key is left
    // closed.
    flags |= m_flags;
    Close();
  }
  m_monitor = 0;
  const REGSAM rights = RightsOf(flags);
  HKEY handle = nullptr;
  if (flags & Backup) {
    // Backup access goes through RegCreateKeyExW, which creates a missing key; the disposition
    // tells whether it did.
    DWORD disposition = 0;
    m_lastError = static_cast<DWORD>(RegCreateKeyExW(m_root, m_name.wc_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                                     rights, nullptr, &handle, &disposition));
    if (m_lastError != ERROR_SUCCESS || !handle) {
      LogSystemError(m_lastError, wxString::Format("Can't open registry key '%s'", GetName()));
      return false;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
      // Opening never creates a key: take back the one just made.
      RegCloseKey(handle);
      // The view bits must match those of the create call, or the delete would look for the key in
      // the other registry view.
      RegDeleteKeyExW(m_root, m_name.wc_str(), rights & (KEY_WOW64_64KEY | KEY_WOW64_32KEY), 0);
      CloseChangeEvent();
      m_lastError = ERROR_FILE_NOT_FOUND;
      LogSystemError(m_lastError, wxString::Format("Can't open registry key '%s'", GetName()));
      return false;
    }
  } else {
    m_lastError = static_cast<DWORD>(RegOpenKeyExW(m_root, m_name.wc_str(), 0, rights, &handle));
    if (m_lastError != ERROR_SUCCESS) {
      LogSystemError(m_lastError, wxString::Format("Can't open registry key '%s'", GetName()));
      return false;
    }
  }
  m_key = handle;
  m_flags = flags;
  // Closing dropped the watch, so it is armed again on the new handle with its old subtree choice
  // and its filter, the low four bits. Monitor calls Open in turn, but the key now has Notify, so
  // that inner call returns at once.
  if ((monitor & kMonitorArmed) && (flags & Notify)) return Monitor((monitor & kMonitorSubtree) != 0, monitor & 0xF);
  return true;
}

// Probes with a temporary handle, logging nothing and leaving m_lastError alone. An empty subKey
// means the root itself, which counts as existing. The backup branch has to create in order to
// look, so it deletes a key that it made and answers false.
bool RegistryKey::KeyExists(HKEY root, const wxString& subKey, uint32_t flags) {
  if (subKey.empty()) return true;
  const REGSAM rights = RightsOf(flags);
  HKEY handle = nullptr;
  if (flags & Backup) {
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, subKey.wc_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE, rights, nullptr, &handle,
                        &disposition) != ERROR_SUCCESS)
      return false;
    RegCloseKey(handle);
    if (disposition == REG_CREATED_NEW_KEY) {
      RegDeleteKeyExW(root, subKey.wc_str(), rights & (KEY_WOW64_64KEY | KEY_WOW64_32KEY), 0);
      return false;
    }
    return true;
  }
  if (RegOpenKeyExW(root, subKey.wc_str(), 0, rights, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

bool RegistryKey::Exists(uint32_t flags) { return m_key != nullptr || KeyExists(m_root, m_name, flags); }

bool RegistryKey::Create(bool okIfExists, uint32_t flags) {
  // An open handle and the root itself also count as existing here.
  if (!okIfExists && (m_key || m_name.empty() || KeyExists(m_root, m_name, Read))) return false;
  if (m_key) {
    if ((flags & ~m_flags) == 0) return true;
    Close();
  }
  HKEY handle = nullptr;
  DWORD disposition = 0;
  const DWORD options = (flags & Backup) ? REG_OPTION_BACKUP_RESTORE : REG_OPTION_NON_VOLATILE;
  m_lastError = static_cast<DWORD>(
      RegCreateKeyExW(m_root, m_name.wc_str(), 0, nullptr, options, RightsOf(flags), nullptr, &handle, &disposition));
  if (m_lastError != ERROR_SUCCESS) {
    LogSystemError(m_lastError, wxString::Format("Can't create registry key '%s'", GetName()));
    return false;
  }
  // Catches a key that appeared after the KeyExists test above. When existing keys are welcome the
  // call still succeeds, but m_lastError holds ERROR_ALREADY_EXISTS so that the caller can tell
  // opened from created.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    m_lastError = ERROR_ALREADY_EXISTS;
    if (!okIfExists) {
      RegCloseKey(handle);
      return false;
    }
  }
  m_key = handle;
  m_flags = flags;
  return true;
}

// Can be called repeatedly: without a handle it returns true and leaves m_lastError as it was. The
// handle and flags are cleared before the result is checked, so a failed close is not tried again
// by the destructor.
bool RegistryKey::Close() {
  CloseChangeEvent();
  if (!m_key) return true;
  m_lastError = static_cast<DWORD>(RegCloseKey(m_key));
  m_key = nullptr;
  m_flags = 0;
  if (m_lastError != ERROR_SUCCESS) {
    LogSystemError(m_lastError, wxString::Format("Can't close registry key '%s'", GetName()));
    return false;
  }
  return true;
}

bool RegistryKey::QueryTypeAndSize(const wxString& name, DWORD& type, DWORD& size) {
  type = REG_NONE;
  size = 0;
  // A null data pointer makes the call report only type and size.
  m_lastError = static_cast<DWORD>(RegQueryValueExW(m_key, name.wc_str(), nullptr, &type, nullptr, &size));
  return m_lastError == ERROR_SUCCESS;
}

bool RegistryKey::ReadValueBytes(const wxString& name, MemoryBuffer& data, DWORD& type) {
  // The value may grow between asking its size and reading it (another
  // process writes it): ask again until the read fits.
  for (;;) {
    DWORD size = 0;
    if (!QueryTypeAndSize(name, type, size)) return false;
    // Goes in as the buffer's capacity and comes out as the bytes read, so a value that shrank
    // since the size query gets its true, shorter length.
    DWORD got = size;
    BYTE* buffer = static_cast<BYTE*>(data.GetWriteBuf(size));
    m_lastError = static_cast<DWORD>(RegQueryValueExW(m_key, name.wc_str(), nullptr, &type, buffer, &got));
    if (m_lastError == ERROR_MORE_DATA) continue;
    if (m_lastError != ERROR_SUCCESS) return false;
    data.SetDataLen(got);
    return true;
  }
}

// The log is silenced because a missing key or value is an ordinary answer here. A key that can't
// be opened for reading gives false too.
bool RegistryKey::HasValue(const wxString& name) {
  ThreadLogNull quiet;
  if (!Open(Read)) return false;
  DWORD type, size;
  return QueryTypeAndSize(name, type, size);
}

DWORD RegistryKey::GetValueType(const wxString& name) {
  if (!Open(Read)) return REG_NONE;
  DWORD type, size;
  if (!QueryTypeAndSize(name, type, size)) {
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    // REG_NONE is also a type that a value can really have; m_lastError tells the two apart.
    return REG_NONE;
  }
  return type;
}

bool RegistryKey::QueryStringValue(const wxString& name, wxString& value, bool raw, DWORD* typeOut) {
  if (!Open(Read)) return false;
  DWORD type, size;
  if (!QueryTypeAndSize(name, type, size)) {
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    return false;
  }
  // A value of another type is refused without a log message, and m_lastError stays ERROR_SUCCESS
  // from the query.
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
  MemoryBuffer data(0);
  if (!ReadValueBytes(name, data, type)) {
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    return false;
  }
  value = TextOfData(data);
  // The type is the one ReadValueBytes fetched together with the data, not the one from the
  // earlier query, so the text is expanded by what was actually read.
  if (type == REG_EXPAND_SZ && !raw) value = platform::ExpandEnvironmentText(value.ToStdWstring());
  if (typeOut) *typeOut = type;
  return true;
}

// Builds on QueryStringValue, which has already cut the trailing NULs: stored "a\0b\0\0" arrives
// as "a\0b" and splits into "a" and "b". A plain string value is accepted too and gives a list of
// one.
bool RegistryKey::QueryMultiStringValue(const wxString& name, wxArrayString& values) {
  wxString text;
  if (!QueryStringValue(name, text)) return false;
  values.clear();
  // An empty value gives an empty list, not one empty text.
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find(L'\0', start);
    values.push_back(text.substr(start, nul == wxString::npos ? wxString::npos : nul - start));
    if (nul == wxString::npos) break;
    start = nul + 1;
  }
  return true;
}

bool RegistryKey::QueryDwordValue(const wxString& name, DWORD& value) {
  if (!Open(Read)) return false;
  DWORD type, size;
  if (!QueryTypeAndSize(name, type, size)) {
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    return false;
  }
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) return false;
  DWORD data = 0;
  DWORD got = sizeof data;
  m_lastError = static_cast<DWORD>(
      RegQueryValueExW(m_key, name.wc_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &got));
  // A value shorter than four bytes is read without a system error, so the size is checked as well
  // and the code set to ERROR_INVALID_DATA for the log and the caller.
  if (m_lastError != ERROR_SUCCESS || got != sizeof data) {
    if (m_lastError == ERROR_SUCCESS) m_lastError = ERROR_INVALID_DATA;
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    return false;
  }
  value = data;
  return true;
}

bool RegistryKey::QueryBinaryValue(const wxString& name, MemoryBuffer& value, DWORD* typeOut) {
  if (!Open(Read)) return false;
  DWORD type = REG_NONE;
  if (!ReadValueBytes(name, value, type)) {
    LogSystemError(m_lastError, wxString::Format("Can't read value of '%s'", ValuePath(name)));
    return false;
  }
  if (typeOut) *typeOut = type;
  return true;
}

// The common end of all setters; it opens the key for writing but doesn't create it. A failed Open
// logs its own message, and this one adds which value was to be set.
bool RegistryKey::SetValue(const wxString& name, DWORD type, const void* data, size_t size) {
  if (Open(ReadWrite)) {
    m_lastError = static_cast<DWORD>(
        RegSetValueExW(m_key, name.wc_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)));
    if (m_lastError == ERROR_SUCCESS) return true;
  }
  LogSystemError(m_lastError, wxString::Format("Can't set value of '%s'", ValuePath(name)));
  return false;
}

bool RegistryKey::SetStringValue(const wxString& name, const wxString& value) {
  const std::wstring text = value.ToStdWstring();
  // The size counts the terminating NUL: "abc" is stored as four characters.
  return SetValue(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

bool RegistryKey::SetMultiStringValue(const wxString& name, const wxArrayString& values) {
  std::wstring data;
  for (const wxString& item : values) {
    data += item.ToStdWstring();
    data += L'\0';
  }
  // Each item brings its own NUL and this one ends the list: "a" and "b" become "a\0b\0\0". An
  // empty list is a single NUL, which QueryMultiStringValue reads back as empty.
  data += L'\0';
  return SetValue(name, REG_MULTI_SZ, data.data(), data.size() * sizeof(wchar_t));
}

bool RegistryKey::SetDwordValue(const wxString& name, DWORD value) {
  return SetValue(name, REG_DWORD, &value, sizeof value);
}

bool RegistryKey::SetBinaryValue(const wxString& name, const MemoryBuffer& value, DWORD type) {
  return SetValue(name, type, value.GetData(), value.GetDataLen());
}

bool RegistryKey::DeleteValue(const wxString& name) {
  if (!Open(ReadWrite)) return false;
  m_lastError = static_cast<DWORD>(RegDeleteValueW(m_key, name.wc_str()));
  // A value that wasn't there counts as deleted; m_lastError keeps ERROR_FILE_NOT_FOUND.
  if (m_lastError == ERROR_SUCCESS || m_lastError == ERROR_FILE_NOT_FOUND) return true;
  LogSystemError(m_lastError, wxString::Format("Can't delete value '%s' from key '%s'", name, GetName()));
  return false;
}

// Copies bytes and type unread, so an expandable string keeps its variables and any type can be
// copied.
bool RegistryKey::CopyValue(const wxString& name, RegistryKey& target, const wxString* newName) {
  MemoryBuffer data(0);
  DWORD type = REG_NONE;
  if (!QueryBinaryValue(name, data, &type)) return false;
  return target.SetBinaryValue(newName ? *newName : name, data, type);
}

bool RegistryKey::GetFirstValue(wxString& name, long& index) {
  if (!Open(Read)) return false;
  index = 0;
  return GetNextValue(name, index);
}

bool RegistryKey::GetFirstKey(wxString& name, long& index) {
  if (!Open(Read)) return false;
  index = 0;
  return GetNextKey(name, index);
}

bool RegistryKey::GetNextValue(wxString& name, long& index) { return EnumerateNext(false, name, index); }

bool RegistryKey::GetNextKey(wxString& name, long& index) { return EnumerateNext(true, name, index); }

// The index is the position to read next: 0 before the first name, 1 after it, and -1 once the end
// is reached, after which further calls return false. On any other error it stays put, so a
// repeated call asks for the same position.
bool RegistryKey::EnumerateNext(bool keys, wxString& name, long& index) {
  if (index == -1) return false;
  if (!Open(Read)) return false;
  std::vector<wchar_t> buffer((keys ? kMaxKeyName : kMaxValueName) + 1);
  // Goes in as the room with the terminating NUL, hence the extra element above, and comes out as
  // the length without it.
  DWORD size = static_cast<DWORD>(buffer.size());
  const DWORD position = static_cast<DWORD>(index);
  m_lastError = static_cast<DWORD>(
      keys ? RegEnumKeyExW(m_key, position, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr)
           : RegEnumValueW(m_key, position, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr));
  if (m_lastError == ERROR_NO_MORE_ITEMS) {
    index = -1;
    // Running out of names is the normal end, so it must not look like an error to the caller.
    m_lastError = ERROR_SUCCESS;
    return false;
  }
  if (m_lastError != ERROR_SUCCESS) {
    LogSystemError(m_lastError, wxString::Format(keys ? "Can't enumerate subkeys of key '%s'"
                                                      : "Can't enumerate values of key '%s'",
                                                 GetName()));
    return false;
  }
  name = wxString(buffer.data(), size);
  ++index;
  return true;
}

// Deletes the subtree depth first, because RegDeleteKeyExW refuses a key that still has subkeys.
// It is not undone on failure: subkeys removed before the failing one stay removed.
bool RegistryKey::DeleteSelf(uint32_t flags) {
  {
    ThreadLogNull quiet;
    if (!Open(flags)) return true;  // already gone
  }
  // Refuses a root and, except under HKEY_CLASSES_ROOT, the keys directly below it. HKCU\Software
  // is refused, HKCU\Software\App is not, and neither is HKCR\.txt.
  if (m_name.empty() || (m_root != HKEY_CLASSES_ROOT && m_name.Find('\\') == wxNOT_FOUND)) {
    wxLogError(
        "Registry key '%s' is needed for normal system operation,\ndeleting it will leave your system in unusable "
        "state:\noperation aborted.",
        GetName());
    return false;
  }
  // Collect the names first: deleting while enumerating would shift the
  // indexes.
  wxArrayString children;
  wxString child;
  long index = 0;
  for (bool more = GetFirstKey(child, index); more; more = GetNextKey(child, index)) children.push_back(child);
  for (const wxString& name : children) {
    RegistryKey key(*this, name);
    if (!key.DeleteSelf(flags)) return false;
  }
  Close();
  // Only the view bits matter to the delete; they keep it in the registry view the key was opened
  // in.
  const REGSAM view = RightsOf(flags) & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  m_lastError = static_cast<DWORD>(RegDeleteKeyExW(m_root, m_name.wc_str(), view, 0));
  if (m_lastError == ERROR_SUCCESS || m_lastError == ERROR_FILE_NOT_FOUND) return true;
  LogSystemError(m_lastError, wxString::Format("Can't delete key '%s'", GetName()));
  return false;
}

// Arms a one-time notification for changes to the key. Asking again for the watch already armed
// does nothing; a different subtree choice or filter replaces it.
bool RegistryKey::Monitor(bool watchSubtree, DWORD filter) {
  filter &= 0xF;
  const uint32_t wanted = kMonitorArmed | (watchSubtree ? kMonitorSubtree : 0) | filter;
  if (m_monitor & kMonitorArmed) {
    if (m_monitor == wanted) return true;
    // A registration can only be dropped by closing the key.
    const uint32_t flags = m_flags | Notify;
    Close();
    if (!Open(flags)) return false;
  }
  // Adds Notify to the rights the key already has, so watching doesn't cost it read or write
  // access.
  if (!Open(m_flags | Notify)) return false;
  if (!m_changeEvent) {
    // An auto-reset event, so the wait in HasChanged consumes the signal. It is kept for the next
    // registration until the key is closed.
    m_changeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_changeEvent) {
      m_lastError = ::GetLastError();
      LogSystemError(m_lastError, wxString::Format("Can't monitor for changes on registry key '%s'", GetName()));
      return false;
    }
  }
  m_lastError = static_cast<DWORD>(
      RegNotifyChangeKeyValue(m_key, watchSubtree ? TRUE : FALSE, filter, m_changeEvent, TRUE));
  if (m_lastError != ERROR_SUCCESS) {
    LogSystemError(m_lastError, wxString::Format("Can't monitor for changes on registry key '%s'", GetName()));
    return false;
  }
  // Set only after the registration succeeded, so HasChanged doesn't wait on an event that nothing
  // will signal.
  m_monitor = wanted;
  return true;
}

// Polls without blocking. A registration reports once, so a signal disarms the watch, and from
// then on the answer stays true until Monitor is called again. A key that was not being watched
// also counts as changed.
bool RegistryKey::HasChanged() {
  if (!(m_monitor & kMonitorArmed)) return true;
  if (WaitForSingleObject(m_changeEvent, 0) != WAIT_OBJECT_0) return false;
  m_monitor = 0;
  return true;
}
