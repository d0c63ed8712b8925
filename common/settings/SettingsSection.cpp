#include "common/settings/SettingsSection.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/StoredValueCipher.h"

#include <cstring>
#include <cwchar>

namespace {

// The change that empties a scope's caches: a value set or deleted.
constexpr DWORD kWatchFilter = REG_NOTIFY_CHANGE_LAST_SET;

// An empty text value, as SetString writes it for empty encrypted bytes, is
// its terminator alone: one wide character. Nothing the cipher writes is that
// short (its output is at least one 8-byte block), so a binary value of this
// size or less is no encrypted value.
constexpr size_t kEmptyTextValueSize = sizeof(wchar_t);

// The default GetEncryptedString hands to GetEncryptedBinary to learn that no
// value is stored. UTF-8 never holds the byte 0xFF, so no text written
// through SetEncryptedString can be mistaken for it.
const unsigned char kNoValueSentinel[4] = {0xFF, 0x00, 0xFF, 0x00};

wxString ProductKeyName() { return FormatOemString(kOemProductKeyName, GetOemCodeName()); }

// A buffer of its own with the same bytes: MemoryBuffer copies share their
// block, and a cached value must not change when a caller writes into what it
// was given.
MemoryBuffer CopyOf(const MemoryBuffer& source) {
  MemoryBuffer copy(source.GetDataLen());
  if (source.GetDataLen() > 0) copy.AppendData(source.GetData(), source.GetDataLen());
  return copy;
}

// What a cache keeps of a value, and what a read gets back from the cache:
// the value itself, except that a buffer gets a copy of its own (see CopyOf).
template <typename Value>
const Value& CacheCopy(const Value& value) {
  return value;
}
MemoryBuffer CacheCopy(const MemoryBuffer& value) { return CopyOf(value); }

MemoryBuffer BufferOf(const void* bytes, size_t count) {
  MemoryBuffer buffer(count);
  if (count > 0) buffer.AppendData(bytes, count);
  return buffer;
}

bool IsSentinel(const MemoryBuffer& value) {
  return value.GetDataLen() == sizeof kNoValueSentinel &&
         std::memcmp(value.GetData(), kNoValueSentinel, sizeof kNoValueSentinel) == 0;
}

// A 64-bit integer stored as text, read as "%lld" reads it.
bool ScanInt64(const wxString& text, int64_t& value) {
  long long number = 0;
  if (std::swscanf(text.wc_str(), L"%lld", &number) != 1) return false;
  value = number;
  return true;
}

wxString FormatInt64(int64_t value) { return wxString::Format("%lld", static_cast<long long>(value)); }

}  // namespace

wxString GetMachineRegistryPath() { return "HKLM\\Software\\" + ProductKeyName(); }

wxString GetUserRegistryPath() { return "HKCU\\Software\\" + ProductKeyName(); }

wxString GetForcedRegistryPath() { return GetMachineRegistryPath() + "\\forced"; }

SettingsSection::SettingsSection(const wxString& sectionName, bool machineProtection, bool use64BitView)
    : m_machineKey(GetMachineRegistryPath() + "\\" + sectionName),
      m_userKey(GetUserRegistryPath() + "\\" + sectionName),
      m_forcedKey(GetForcedRegistryPath()),
      m_name(sectionName),
      m_machineProtection(machineProtection),
      m_viewFlags(use64BitView ? static_cast<uint32_t>(RegistryKey::View64) : 0u) {
  InitializeCriticalSection(&m_lock);
  const uint32_t flags = RegistryKey::Read | m_viewFlags;
  // A process that may not write HKLM still gets a working section as long
  // as the keys exist, so failures here are nobody's business.
  ThreadLogNull quiet;
  static_cast<void>(m_machineKey.Create(true, flags));
  static_cast<void>(m_userKey.Create(true, flags));
  // Later reads of the forced key reuse the handle opened in that view.
  if (use64BitView) static_cast<void>(m_forcedKey.Open(flags));
}

SettingsSection::~SettingsSection() { DeleteCriticalSection(&m_lock); }

int SettingsSection::ScopeOf(const RegistryKey& key) const {
  if (&key == &m_machineKey) return MachineScope;
  if (&key == &m_userKey) return UserScope;
  if (&key == &m_forcedKey) return ForcedScope;
  return -1;
}

RegistryKey& SettingsSection::KeyOfScope(int scope) {
  if (scope == UserScope) return m_userKey;
  if (scope == ForcedScope) return m_forcedKey;
  return m_machineKey;
}

void SettingsSection::ClearCaches(int scope) {
  m_textCache[scope].clear();
  m_intCache[scope].clear();
  m_binaryCache[scope].clear();
  m_listCache[scope].clear();
}

void SettingsSection::CheckForChange(int scope) {
  RegistryKey& key = KeyOfScope(scope);
  if (!key.HasChanged()) return;
  ClearCaches(scope);
  // The user scope's caches also hold copies of machine values (and the
  // defaults of user-first reads), which a machine change makes stale
  // whichever read notices it first.
  if (scope == MachineScope) ClearCaches(UserScope);
  // A key that can't be watched again reports a change at every check, so
  // its caches are never trusted when stale.
  static_cast<void>(key.Monitor(false, kWatchFilter));
}

void SettingsSection::ForgetValue(int scope, const wxString& name) {
  m_textCache[scope].erase(name);
  m_intCache[scope].erase(name);
  m_binaryCache[scope].erase(name);
  m_listCache[scope].erase(name);
  if (scope == MachineScope) ForgetValue(UserScope, name);
}

bool SettingsSection::IsUserFirst(const wxString& name, bool userScope) {
  if (!userScope || IsForced(name)) return false;
  CheckForChange(MachineScope);
  return true;
}

// --- Scope reads -------------------------------------------------------------

template <typename Value, typename Read>
bool SettingsSection::QueryCached(RegistryKey& key, const wxString& name, std::map<wxString, Value>* caches,
                                  Value& value, Read read) {
  ThreadLogNull quiet;
  const int scope = ScopeOf(key);
  if (scope >= 0) {
    CheckForChange(scope);
    const auto cached = caches[scope].find(name);
    if (cached != caches[scope].end()) {
      value = CacheCopy(cached->second);
      return true;
    }
  }
  if (!key.Exists(RegistryKey::Read) || !read(value)) return false;
  if (scope >= 0) caches[scope][name] = CacheCopy(value);
  return true;
}

bool SettingsSection::QueryInt(RegistryKey& key, const wxString& name, int32_t& value) {
  CriticalSectionLocker lock(&m_lock);
  const auto held = m_held.find(name);
  if (held != m_held.end()) {
    value = held->second;
    return true;
  }
  return QueryCached(key, name, m_intCache, value, [&](int32_t& found) {
    DWORD data = 0;
    if (!key.QueryDwordValue(name, data)) return false;
    found = static_cast<int32_t>(data);
    return true;
  });
}

bool SettingsSection::QueryString(RegistryKey& key, const wxString& name, wxString& value) {
  CriticalSectionLocker lock(&m_lock);
  return QueryCached(key, name, m_textCache, value, [&](wxString& found) {
    wxString text;
    if (!key.QueryStringValue(name, text)) return false;
    found = text;
    return true;
  });
}

bool SettingsSection::QueryBinary(RegistryKey& key, const wxString& name, MemoryBuffer& value) {
  CriticalSectionLocker lock(&m_lock);
  return QueryCached(key, name, m_binaryCache, value, [&](MemoryBuffer& found) {
    MemoryBuffer data(0);
    if (!key.QueryBinaryValue(name, data)) return false;
    found = data;
    return true;
  });
}

bool SettingsSection::QueryStringList(RegistryKey& key, const wxString& name, wxArrayString& value) {
  CriticalSectionLocker lock(&m_lock);
  return QueryCached(key, name, m_listCache, value, [&](wxArrayString& found) {
    wxArrayString list;
    if (!key.QueryMultiStringValue(name, list)) return false;
    found = list;
    return true;
  });
}

// --- Typed reads -------------------------------------------------------------

int32_t SettingsSection::GetInt(const wxString& name, int32_t defaultValue, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  const bool userFirst = IsUserFirst(name, userScope);
  int32_t value = 0;
  if (userFirst && QueryInt(m_userKey, name, value)) return value;
  if (QueryInt(m_machineKey, name, value)) {
    if (userFirst) m_intCache[UserScope][name] = value;
    return value;
  }
  m_intCache[userFirst ? UserScope : MachineScope][name] = defaultValue;
  return defaultValue;
}

bool SettingsSection::GetBool(const wxString& name, bool defaultValue, bool userScope) {
  return GetInt(name, defaultValue ? 1 : 0, userScope) != 0;
}

int64_t SettingsSection::GetInt64(const wxString& name, int64_t defaultValue, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  const bool userFirst = IsUserFirst(name, userScope);
  wxString text;
  int64_t value = 0;
  // A text that holds no number gives the default, which is then not cached:
  // the text is what the cache holds.
  if (userFirst && QueryString(m_userKey, name, text)) return ScanInt64(text, value) ? value : defaultValue;
  if (QueryString(m_machineKey, name, text)) {
    if (!ScanInt64(text, value)) return defaultValue;
    if (userFirst) m_textCache[UserScope][name] = FormatInt64(value);
    return value;
  }
  m_textCache[userFirst ? UserScope : MachineScope][name] = FormatInt64(defaultValue);
  return defaultValue;
}

wxString SettingsSection::GetString(const wxString& name, const wxString& defaultValue, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  const bool userFirst = IsUserFirst(name, userScope);
  wxString value;
  if (userFirst && QueryString(m_userKey, name, value)) return value;
  if (QueryString(m_machineKey, name, value)) {
    if (userFirst) m_textCache[UserScope][name] = value;
    return value;
  }
  m_textCache[userFirst ? UserScope : MachineScope][name] = defaultValue;
  return defaultValue;
}

wxArrayString SettingsSection::GetStringList(const wxString& name, const wxArrayString& defaultValue, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  const bool userFirst = IsUserFirst(name, userScope);
  wxArrayString value;
  if (userFirst && QueryStringList(m_userKey, name, value)) return value;
  if (QueryStringList(m_machineKey, name, value)) {
    if (userFirst) m_listCache[UserScope][name] = value;
    return value;
  }
  m_listCache[userFirst ? UserScope : MachineScope][name] = defaultValue;
  return defaultValue;
}

// --- Writes ------------------------------------------------------------------

void SettingsSection::PrepareForWrite(RegistryKey& key) {
  // Created with read rights; the write itself widens them.
  // A key that can't be made fails the write that follows, which says so.
  if (!key.Exists(RegistryKey::Read)) static_cast<void>(key.Create(true, RegistryKey::Read));
}

template <typename Write>
bool SettingsSection::WriteValue(const wxString& name, bool userScope, Write write) {
  CriticalSectionLocker lock(&m_lock);
  ThreadLogNull quiet;
  RegistryKey& key = KeyOf(userScope);
  PrepareForWrite(key);
  ForgetValue(ScopeOf(key), name);
  return write(key);
}

bool SettingsSection::SetInt(const wxString& name, int32_t value, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  const auto held = m_held.find(name);
  if (held != m_held.end()) {
    held->second = value;
    return true;
  }
  return WriteValue(name, userScope,
                    [&](RegistryKey& key) { return key.SetDwordValue(name, static_cast<DWORD>(value)); });
}

bool SettingsSection::SetBool(const wxString& name, bool value, bool userScope) {
  return SetInt(name, value ? 1 : 0, userScope);
}

bool SettingsSection::SetInt64(const wxString& name, int64_t value, bool userScope) {
  return SetString(name, FormatInt64(value), userScope);
}

bool SettingsSection::SetString(const wxString& name, const wxString& value, bool userScope) {
  return WriteValue(name, userScope, [&](RegistryKey& key) { return key.SetStringValue(name, value); });
}

bool SettingsSection::SetStringList(const wxString& name, const wxArrayString& value, bool userScope) {
  return WriteValue(name, userScope, [&](RegistryKey& key) { return key.SetMultiStringValue(name, value); });
}

bool SettingsSection::SetBinary(const wxString& name, const MemoryBuffer& value, bool userScope) {
  return WriteValue(name, userScope, [&](RegistryKey& key) { return key.SetBinaryValue(name, value, REG_BINARY); });
}

bool SettingsSection::DeleteValue(const wxString& name, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  ThreadLogNull quiet;
  RegistryKey& key = KeyOf(userScope);
  ForgetValue(ScopeOf(key), name);
  // A value that is not there is deleted as far as the caller is concerned.
  if (key.Exists(RegistryKey::Read)) static_cast<void>(key.DeleteValue(name));
  return true;
}

// --- Forced flags --------------------------------------------------------------

bool SettingsSection::IsForced(const wxString& name) {
  CriticalSectionLocker lock(&m_lock);
  int32_t forced = 0;
  return QueryInt(m_forcedKey, ForcedName(name), forced) && forced != 0;
}

bool SettingsSection::SetForced(const wxString& name, bool forced) {
  CriticalSectionLocker lock(&m_lock);
  ThreadLogNull quiet;
  const wxString forcedName = ForcedName(name);
  PrepareForWrite(m_forcedKey);
  ForgetValue(ForcedScope, forcedName);
  return m_forcedKey.SetDwordValue(forcedName, forced ? 1 : 0);
}

// --- Encrypted values ----------------------------------------------------------

bool SettingsSection::SetEncryptedBinary(const wxString& name, const MemoryBuffer& value) {
  CriticalSectionLocker lock(&m_lock);
  if (value.GetDataLen() == 0) return SetString(name, wxString(), false);
  MemoryBuffer ciphertext(0);
  if (!EncryptStoredValue(value, ciphertext)) return false;
  MemoryBuffer stored(0);
  if (!ProtectValue(ciphertext, m_machineProtection, stored)) return false;
  return SetBinary(name, stored, false);
}

bool SettingsSection::SetEncryptedString(const wxString& name, const wxString& value) {
  // UTF-8 whatever the locale, so that every program reads what another
  // wrote: the service may run under the C locale, the configurator under
  // the user's.
  const wxScopedCharBuffer utf8 = value.utf8_str();
  return SetEncryptedBinary(name, BufferOf(utf8.data(), utf8.length()));
}

MemoryBuffer SettingsSection::GetEncryptedBinary(const wxString& name, const MemoryBuffer& defaultValue) {
  CriticalSectionLocker lock(&m_lock);
  MemoryBuffer stored(0);
  if (!QueryBinary(m_machineKey, name, stored) || stored.GetDataLen() <= kEmptyTextValueSize) return defaultValue;
  return DecryptStoredValue(UnprotectValue(stored, m_machineProtection));
}

wxString SettingsSection::GetEncryptedString(const wxString& name, const wxString& defaultValue) {
  const MemoryBuffer value = GetEncryptedBinary(name, BufferOf(kNoValueSentinel, sizeof kNoValueSentinel));
  if (IsSentinel(value)) return defaultValue;
  if (value.GetDataLen() == 0) return wxString();
  return wxString::FromUTF8(static_cast<const char*>(value.GetData()), value.GetDataLen());
}

// --- Enumeration ---------------------------------------------------------------

bool SettingsSection::GetFirstValueName(wxString& name, long& index, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  return KeyOf(userScope).GetFirstValue(name, index);
}

bool SettingsSection::GetNextValueName(wxString& name, long& index, bool userScope) {
  CriticalSectionLocker lock(&m_lock);
  return KeyOf(userScope).GetNextValue(name, index);
}

// --- Held values and writability -----------------------------------------------

void SettingsSection::SetOverride(const wxString& name, int32_t value) {
  CriticalSectionLocker lock(&m_lock);
  m_held[name] = value;
}

void SettingsSection::TakeOverride(const wxString& name, bool& value) {
  CriticalSectionLocker lock(&m_lock);
  const auto held = m_held.find(name);
  if (held == m_held.end()) return;
  value = held->second != 0;
  m_held.erase(held);
}

bool SettingsSection::IsReadOnly(const wxString&) {
  CriticalSectionLocker lock(&m_lock);
  if (m_machineWritable == 0) {
    ThreadLogNull quiet;
    // Asked of the registry itself: the section's own key, once open, would
    // call itself present whatever rights it was opened with.
    const bool writable =
        RegistryKey::KeyExists(m_machineKey.GetRoot(), m_machineKey.GetKeyName(), RegistryKey::ReadWrite | m_viewFlags);
    m_machineWritable = writable ? -1 : 1;
  }
  return m_machineWritable == 1;
}
