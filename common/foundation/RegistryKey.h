// The system's handle to one registry key.
//
// A key is a predefined root plus a sub-key path. It opens lazily, on the
// first operation that needs it, with access flags that choose the rights,
// the registry view and backup semantics; asking for more than the open key
// has reopens it with the union of the old and new flags. Every failure is
// kept as the last error and written to the log as a system-error line;
// callers test the boolean results. A key can also watch itself (or its
// subtree) for changes made by any process.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "platform/errors.h"
#include "platform/registry.h"

#include <wx/arrstr.h>
#include <wx/string.h>

class RegistryKey {
 public:
  // Access flags. Bit 1 alone gives no rights: reading takes the whole
  // pattern 0x3, writing 0x7.
  enum : uint32_t {
    Notify = 0x1,
    Read = 0x3,
    ReadWrite = 0x7,
    Delete = 0x8,
    View64 = 0x10,
    View32 = 0x20,
    Backup = 0x80000000u,  // open through creation with backup semantics
  };

  // The predefined roots, in the order their names are looked up.
  enum StdKey { HKCR = 0, HKCU, HKLM, HKUSR, HKPD, HKCC, HKDD, StdKeyCount };

  RegistryKey();
  // "HKLM\Software\X" or "HKEY_LOCAL_MACHINE\Software\X"; a first component
  // that names no root leaves the whole text as a name below HKCR.
  explicit RegistryKey(const wxString& fullName);
  RegistryKey(StdKey root, const wxString& subKey);
  RegistryKey(const RegistryKey& parent, const wxString& subKey);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Takes an open handle; the key closes it later.
  void Attach(HKEY handle);

  // The root's short (HKLM) or full (HKEY_LOCAL_MACHINE) name, then the
  // sub-key path.
  wxString GetName(bool shortPrefix = true) const;
  HKEY GetRoot() const { return m_root; }
  const wxString& GetKeyName() const { return m_name; }
  HKEY GetHandle() const { return m_key; }
  bool IsOpened() const { return m_key != nullptr; }
  uint32_t GetAccessFlags() const { return m_flags; }
  DWORD GetLastError() const { return m_lastError; }

  [[nodiscard]] bool Open(uint32_t flags = Read);
  [[nodiscard]] bool Create(bool okIfExists = true, uint32_t flags = ReadWrite);
  bool Close();
  bool Exists(uint32_t flags = Read);
  static bool KeyExists(HKEY root, const wxString& subKey, uint32_t flags = Read);

  bool HasValue(const wxString& name);
  DWORD GetValueType(const wxString& name);
  [[nodiscard]] bool QueryStringValue(const wxString& name, wxString& value, bool raw = false, DWORD* type = nullptr);
  [[nodiscard]] bool QueryMultiStringValue(const wxString& name, wxArrayString& values);
  [[nodiscard]] bool QueryDwordValue(const wxString& name, DWORD& value);
  [[nodiscard]] bool QueryBinaryValue(const wxString& name, MemoryBuffer& value, DWORD* type = nullptr);
  [[nodiscard]] bool SetStringValue(const wxString& name, const wxString& value);
  [[nodiscard]] bool SetMultiStringValue(const wxString& name, const wxArrayString& values);
  [[nodiscard]] bool SetDwordValue(const wxString& name, DWORD value);
  [[nodiscard]] bool SetBinaryValue(const wxString& name, const MemoryBuffer& value, DWORD type = REG_BINARY);
  [[nodiscard]] bool DeleteValue(const wxString& name);
  // Copies a value of any type into another key (under a new name when one
  // is given).
  [[nodiscard]] bool CopyValue(const wxString& name, RegistryKey& target, const wxString* newName = nullptr);

  // Enumeration: the index is -1 once the list is exhausted.
  [[nodiscard]] bool GetFirstValue(wxString& name, long& index);
  [[nodiscard]] bool GetNextValue(wxString& name, long& index);
  [[nodiscard]] bool GetFirstKey(wxString& name, long& index);
  [[nodiscard]] bool GetNextKey(wxString& name, long& index);

  // Deletes the key with everything below it. Roots and the direct children
  // of roots other than HKCR are refused.
  [[nodiscard]] bool DeleteSelf(uint32_t flags = ReadWrite | Delete);

  // Arms a one-time change notification for the key (or its subtree) with
  // the change filter (REG_NOTIFY_CHANGE_*). After HasChanged has reported a
  // change the caller reads what it needs and calls Monitor again.
  [[nodiscard]] bool Monitor(bool watchSubtree, DWORD filter);
  // True once a change has been signalled (and then disarms); true as well
  // when the key is not being monitored.
  bool HasChanged();

  static HKEY RootHandle(StdKey root);

 private:
  static constexpr uint32_t kMonitorArmed = 0x80000000u;
  static constexpr uint32_t kMonitorSubtree = 0x40000000u;

  static REGSAM RightsOf(uint32_t flags);
  wxString ValuePath(const wxString& valueName) const;
  // The value's type and size; false (with the last error) when it can't be
  // queried.
  [[nodiscard]] bool QueryTypeAndSize(const wxString& name, DWORD& type, DWORD& size);
  [[nodiscard]] bool ReadValueBytes(const wxString& name, MemoryBuffer& data, DWORD& type);
  [[nodiscard]] bool SetValue(const wxString& name, DWORD type, const void* data, size_t size);
  [[nodiscard]] bool EnumerateNext(bool keys, wxString& name, long& index);
  void CloseChangeEvent();

  HKEY m_key = nullptr;
  HKEY m_root;
  wxString m_name;
  uint32_t m_flags = 0;
  DWORD m_lastError = ERROR_SUCCESS;
  HANDLE m_changeEvent = nullptr;
  uint32_t m_monitor = 0;
};
