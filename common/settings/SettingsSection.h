// Registry settings sections.
//
// A section is one named group of values ("options", "state", ...) in two
// scopes: the machine scope under HKLM\Software\<product key> and the user
// scope under the same path in HKCU, plus the shared key of forced flags
// (HKLM\Software\<product key>\forced, one REG_DWORD "<section>.<value>"
// each) with which a server configuration pins a value to its machine
// setting.
//
// Reads never fail: a missing value, a value of a type its kind doesn't
// accept or a key that can't be opened falls through to the next scope and
// then to the default. Each scope keeps a cache per kind of value, defaults
// included, which is emptied when the scope's key reports a change (made by
// this or any other process). Writes go to the registry; the writing object
// drops its cached copies of the name at once, since the layer's change
// notification arrives asynchronously, and every other object (here or in
// another process) follows through its change watch.
//
// Section objects are shared by all threads of a process: every operation
// holds the section's recursive lock. Registry errors are not logged
// (except by the value enumeration).
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RegistryKey.h"
#include "platform/handles.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <map>

// The names of the sections the settings keep.
constexpr const char* kOptionsSection = "options";
constexpr const char* kCacheSection = "cache";
constexpr const char* kUserInfoSection = "userinfo";
constexpr const char* kStateSection = "state";
constexpr const char* kSchedulingSection = "scheduling";

// "HKLM\Software\<product key>", "HKCU\Software\<product key>" and the
// forced key below the machine root.
wxString GetMachineRegistryPath();
wxString GetUserRegistryPath();
wxString GetForcedRegistryPath();

class SettingsSection {
 public:
  // machineProtection chooses the data-protection scope of encrypted
  // values: the whole machine, or the current user only.
  SettingsSection(const wxString& sectionName, bool machineProtection, bool use64BitView = false);
  ~SettingsSection();
  SettingsSection(const SettingsSection&) = delete;
  SettingsSection& operator=(const SettingsSection&) = delete;

  const wxString& GetSectionName() const { return m_name; }

  // Typed reads. With userScope the user's value comes first unless the
  // value is forced.
  int32_t GetInt(const wxString& name, int32_t defaultValue, bool userScope = false);
  bool GetBool(const wxString& name, bool defaultValue, bool userScope = false);
  int64_t GetInt64(const wxString& name, int64_t defaultValue, bool userScope = false);
  wxString GetString(const wxString& name, const wxString& defaultValue, bool userScope = false);
  wxArrayString GetStringList(const wxString& name, const wxArrayString& defaultValue, bool userScope = false);

  // Typed writes to the machine section, or the user section with
  // userScope; true when the registry write succeeded.
  bool SetInt(const wxString& name, int32_t value, bool userScope = false);
  bool SetBool(const wxString& name, bool value, bool userScope = false);
  bool SetInt64(const wxString& name, int64_t value, bool userScope = false);
  bool SetString(const wxString& name, const wxString& value, bool userScope = false);
  bool SetStringList(const wxString& name, const wxArrayString& value, bool userScope = false);
  bool SetBinary(const wxString& name, const MemoryBuffer& value, bool userScope = false);
  // Always true.
  bool DeleteValue(const wxString& name, bool userScope = false);

  bool IsForced(const wxString& name);
  bool SetForced(const wxString& name, bool forced);

  // Encrypted values, machine section only, in the stored form of
  // StoredValueCipher.h; texts travel as UTF-8. Empty bytes or text are
  // written as an empty text value, which reads back as absent. A write that
  // can't encrypt or protect the value writes nothing and returns false. A
  // present value that can't be unwrapped or decrypted reads as empty, not
  // as the default.
  bool SetEncryptedBinary(const wxString& name, const MemoryBuffer& value);
  bool SetEncryptedString(const wxString& name, const wxString& value);
  MemoryBuffer GetEncryptedBinary(const wxString& name, const MemoryBuffer& defaultValue);
  wxString GetEncryptedString(const wxString& name, const wxString& defaultValue);

  // Scope reads: the building blocks of the typed reads. The key may be one
  // of the section's own (cached, watched) or any other (read directly).
  [[nodiscard]] bool QueryInt(RegistryKey& key, const wxString& name, int32_t& value);
  [[nodiscard]] bool QueryString(RegistryKey& key, const wxString& name, wxString& value);
  [[nodiscard]] bool QueryBinary(RegistryKey& key, const wxString& name, MemoryBuffer& value);
  [[nodiscard]] bool QueryStringList(RegistryKey& key, const wxString& name, wxArrayString& value);

  // Value names of the machine or the user section; the index is -1 after
  // the last.
  [[nodiscard]] bool GetFirstValueName(wxString& name, long& index, bool userScope = false);
  [[nodiscard]] bool GetNextValueName(wxString& name, long& index, bool userScope = false);

  // Values held in memory for integer and boolean names (the configurator's
  // options page): while held they are what GetInt/GetBool return in both
  // scopes and what SetInt/SetBool change.
  void SetOverride(const wxString& name, int32_t value);
  void TakeOverride(const wxString& name, bool& value);
  // True when this process cannot write the machine section (tested once).
  bool IsReadOnly(const wxString& name);

  RegistryKey& GetMachineKey() { return m_machineKey; }
  RegistryKey& GetUserKey() { return m_userKey; }

 private:
  enum Scope { MachineScope = 0, UserScope = 1, ForcedScope = 2, ScopeCount = 3 };

  // The scope of one of the section's own keys; -1 for any other key.
  int ScopeOf(const RegistryKey& key) const;
  RegistryKey& KeyOfScope(int scope);
  RegistryKey& KeyOf(bool userScope) { return userScope ? m_userKey : m_machineKey; }
  // Empties the scope's caches when its key reports a change, and watches
  // the key again.
  void CheckForChange(int scope);
  void ClearCaches(int scope);
  // Drops what the caches hold for a name just written or deleted.
  void ForgetValue(int scope, const wxString& name);
  // A read of one scope through that scope's cache for the value's type: what
  // the cache holds while the key has not changed, else what `read` finds in
  // the key, kept for the next read. `read` leaves the value alone when it
  // finds none. Called with the lock held.
  template <typename Value, typename Read>
  [[nodiscard]] bool QueryCached(RegistryKey& key, const wxString& name, std::map<wxString, Value>* caches,
                                 Value& value, Read read);
  // Whether a read with the user-scope flag takes the user scope first.
  bool IsUserFirst(const wxString& name, bool userScope);
  // Creates the key when it can't be opened for reading.
  void PrepareForWrite(RegistryKey& key);
  // A write of the name into one scope's key: under the lock and without log
  // lines, the key created when missing and the name's cached values dropped
  // before `write` writes.
  template <typename Write>
  [[nodiscard]] bool WriteValue(const wxString& name, bool userScope, Write write);
  wxString ForcedName(const wxString& name) const { return m_name + "." + name; }

  RegistryKey m_machineKey;
  RegistryKey m_userKey;
  RegistryKey m_forcedKey;
  wxString m_name;
  std::map<wxString, wxString> m_textCache[ScopeCount];
  std::map<wxString, int32_t> m_intCache[ScopeCount];
  std::map<wxString, MemoryBuffer> m_binaryCache[ScopeCount];
  std::map<wxString, wxArrayString> m_listCache[ScopeCount];
  std::map<wxString, int32_t> m_held;
  bool m_machineProtection;
  uint32_t m_viewFlags;  // RegistryKey::View64 or 0
  // 0 not yet tested, -1 the machine section can be written, 1 it can't.
  int32_t m_machineWritable = 0;
  CRITICAL_SECTION m_lock;
};
