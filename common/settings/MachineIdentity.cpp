#include "common/settings/MachineIdentity.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/network.h"
#include "platform/resources.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/shell.h"

#include <wx/log.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kMachineIdValue = "MachineId";
constexpr const char* kInstallLanguageValue = "installlang";
constexpr const char* kRegionValue = "region";
constexpr const char* kPartnerIdValue = "partnerid";

constexpr size_t kDigestSize = 20;
// GetComputerNameW's buffer: the longest NetBIOS name and its terminator.
constexpr DWORD kComputerNameBuffer = MAX_COMPUTERNAME_LENGTH + 1;

constexpr EXTENDED_NAME_FORMAT kNameUserPrincipal = static_cast<EXTENDED_NAME_FORMAT>(8);

// The directory's system-information object (ADSystemInfo) and its
// interface.
constexpr GUID kAdSystemInfoClass = {0x50B6327F, 0xAFD1, 0x11D2, {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};
constexpr GUID kAdSystemInfoInterface = {0x5BB11929, 0xAFD1, 0x11D2,
                                         {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};

// --- The local security policy ---------------------------------------------------
//
// Reached by name in advapi32, as every program must when the system may
// lack an entry point: where the system has no local security authority
// the policy can't be opened, which the callers handle as any failure.

typedef PVOID LsaHandle;
constexpr ACCESS_MASK kPolicyViewLocalInformation = 0x00000001;
enum PolicyInformationClass { kPolicyAccountDomainInformation = 5, kPolicyDnsDomainInformation = 12 };

struct PolicyAccountDomainInfo {
  UNICODE_STRING DomainName;
  PSID DomainSid;
};

struct PolicyDnsDomainInfo {
  UNICODE_STRING Name;
  UNICODE_STRING DnsDomainName;
  UNICODE_STRING DnsForestName;
  GUID DomainGuid;
  PSID Sid;
};

typedef NTSTATUS LsaOpenPolicyFunction(PUNICODE_STRING, POBJECT_ATTRIBUTES, ACCESS_MASK, LsaHandle*);
typedef NTSTATUS LsaQueryInformationPolicyFunction(LsaHandle, PolicyInformationClass, PVOID*);
typedef NTSTATUS LsaFreeMemoryFunction(PVOID);
typedef NTSTATUS LsaCloseFunction(LsaHandle);

template <typename Function>
Function* LsaEntry(const char* name) {
  const HMODULE module = LoadLibraryW(L"advapi32.dll");
  if (!module) return nullptr;
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The policy opened for viewing, closed with the object; one piece of its
// information at a time, freed with the object too.
class LocalPolicy {
 public:
  LocalPolicy()
      : m_open(LsaEntry<LsaOpenPolicyFunction>("LsaOpenPolicy")),
        m_query(LsaEntry<LsaQueryInformationPolicyFunction>("LsaQueryInformationPolicy")),
        m_free(LsaEntry<LsaFreeMemoryFunction>("LsaFreeMemory")),
        m_close(LsaEntry<LsaCloseFunction>("LsaClose")) {}
  ~LocalPolicy() {
    if (m_information) m_free(m_information);
    if (m_handle) m_close(m_handle);
  }
  LocalPolicy(const LocalPolicy&) = delete;
  LocalPolicy& operator=(const LocalPolicy&) = delete;

  NTSTATUS Open() {
    if (!m_open || !m_query || !m_free || !m_close) return STATUS_NOT_IMPLEMENTED;
    OBJECT_ATTRIBUTES attributes = OBJECT_ATTRIBUTES();
    return m_open(nullptr, &attributes, kPolicyViewLocalInformation, &m_handle);
  }
  NTSTATUS Query(PolicyInformationClass what, PVOID& information) {
    const NTSTATUS status = m_query(m_handle, what, &m_information);
    information = m_information;
    return status;
  }

 private:
  LsaOpenPolicyFunction* m_open;
  LsaQueryInformationPolicyFunction* m_query;
  LsaFreeMemoryFunction* m_free;
  LsaCloseFunction* m_close;
  LsaHandle m_handle = nullptr;
  PVOID m_information = nullptr;
};

// What `read` takes from the DNS domain information; empty, with the error
// logged, when the policy can't tell.
template <typename Reader>
wxString ReadDnsDomain(Reader read) {
  LocalPolicy policy;
  NTSTATUS status = policy.Open();
  if (status != STATUS_SUCCESS) {
    wxLogError("Failed to open local policy information: %d", static_cast<int>(status));
    return wxString();
  }
  PVOID information = nullptr;
  status = policy.Query(kPolicyDnsDomainInformation, information);
  if (status != STATUS_SUCCESS || !information) {
    wxLogError("Failed to retrieve domain information: %d", static_cast<int>(status));
    return wxString();
  }
  return read(*static_cast<const PolicyDnsDomainInfo*>(information));
}

// --- The directory --------------------------------------------------------------------

// The distinguished name the directory gives for the signed-in user or the
// computer; empty, with the error logged, when the directory's
// system-information class is not registered (a machine outside a
// directory has none).
wxString ReadDirectoryName() {
  platform::ScopedRef<IUnknown> info;
  const HRESULT result =
      CoCreateInstance(kAdSystemInfoClass, nullptr, CLSCTX_INPROC_SERVER, kAdSystemInfoInterface, info.OutVoid());
  if (result < 0 || !info) {
    wxLogError("Unable to create OU info object: 0x%08x", static_cast<unsigned>(result));
    return wxString();
  }
  // The names come through the class's automation interface, which this
  // system does not declare: an object made is released unread.
  wxLogError("Unable to retrieve OU information: 0x%08x", static_cast<unsigned>(E_NOTIMPL));
  return wxString();
}

// --- Caches ---------------------------------------------------------------------------

struct IdentityCache {
  std::recursive_mutex lock;
  wxString machineId;
  wxString adapterHash;
  wxString domainSidHash;
  wxString computerName;
};

IdentityCache& Cache() {
  static IdentityCache cache;
  return cache;
}

// The cached value, made the first time it is asked for. An empty value is
// not kept: it is made again on the next call. The lock is recursive because
// making one value asks for others.
template <typename Make>
wxString CachedValue(wxString IdentityCache::*field, Make make) {
  IdentityCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> guard(cache.lock);
  wxString& value = cache.*field;
  if (value.empty()) value = make();
  return value;
}

wxString DigestOf(const MemoryBuffer& bytes) { return Sha1Hex(bytes); }

void AppendDigestBytes(MemoryBuffer& input, const wxString& digest) {
  BYTE bytes[kDigestSize];
  if (digest.size() == 2 * kDigestSize && HexDecodeWide(digest.wc_str(), kDigestSize, bytes))
    input.AppendData(bytes, kDigestSize);
}

wxString ReadRootString(const wxString& name) {
  RegistryKey root(GetMachineRegistryPath());
  wxString value;
  if (!GetAccountStateSection().QueryString(root, name, value)) return wxString();
  return value;
}

}  // namespace

wxString GetMachineId() {
  return CachedValue(&IdentityCache::machineId, [] {
    RegistryKey root(GetMachineRegistryPath());
    MemoryBuffer stored(0);
    if (GetAccountStateSection().QueryBinary(root, kMachineIdValue, stored)) {
      const wxString id = HexString(stored.GetData(), stored.GetDataLen());
      if (!id.empty()) return id;
    }

    MemoryBuffer input;
    // The buffer may point into the text's own conversion: the text must outlive it.
    const wxString name = GetCachedComputerName();
    const wxScopedCharBuffer utf8 = name.utf8_str();
    input.AppendData(utf8.data(), utf8.length());
    AppendDigestBytes(input, GetAccountDomainSidHash());
    AppendDigestBytes(input, GetAdapterAddressHash());
    return DigestOf(input);
  });
}

wxString GetAdapterAddressHash() {
  return CachedValue(&IdentityCache::adapterHash, [] {
    std::vector<std::vector<BYTE>> addresses;
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW && size > 0) {
      std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
      if (GetAdaptersInfo(buffer.data(), &size) == ERROR_SUCCESS) {
        for (const IP_ADAPTER_INFO* adapter = buffer.data(); adapter; adapter = adapter->Next) {
          const UINT length = std::min<UINT>(adapter->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
          addresses.emplace_back(adapter->Address, adapter->Address + length);
        }
      }
    }
    // In the order of the bytes, not of the list: the list's order is the
    // system's (interface names or numbers), which can change without the
    // machine changing.
    std::sort(addresses.begin(), addresses.end());
    MemoryBuffer input;
    for (const std::vector<BYTE>& address : addresses) input.AppendData(address.data(), address.size());
    return DigestOf(input);
  });
}

wxString GetAccountDomainSidHash() {
  return CachedValue(&IdentityCache::domainSidHash, [] {
    MemoryBuffer input;
    LocalPolicy policy;
    PVOID information = nullptr;
    if (policy.Open() == STATUS_SUCCESS &&
        policy.Query(kPolicyAccountDomainInformation, information) == STATUS_SUCCESS && information) {
      const PSID sid = static_cast<const PolicyAccountDomainInfo*>(information)->DomainSid;
      if (sid) input.AppendData(sid, GetLengthSid(sid));
    }
    return DigestOf(input);
  });
}

wxString GetCachedComputerName() {
  return CachedValue(&IdentityCache::computerName, [] {
    WCHAR name[kComputerNameBuffer] = {};
    DWORD size = kComputerNameBuffer;
    if (!GetComputerNameW(name, &size)) {
      LogSystemError(GetLastError(), "Failed to read computer name");
      return wxString();
    }
    return wxString(name, size);
  });
}

wxString GetUserPrincipalName() {
  ULONG length = 0;
  GetUserNameExW(kNameUserPrincipal, nullptr, &length);
  if (length == 0) return wxString();
  std::vector<WCHAR> buffer(length + 1, L'\0');
  if (!GetUserNameExW(kNameUserPrincipal, buffer.data(), &length)) return wxString();
  return wxString(buffer.data(), std::min<size_t>(length, buffer.size() - 1)).Lower();
}

wxString GetDomainGuid() {
  return ReadDnsDomain([](const PolicyDnsDomainInfo& info) { return GuidToString(info.DomainGuid, true).Upper(); });
}

wxString GetDnsDomainName() {
  return ReadDnsDomain([](const PolicyDnsDomainInfo& info) {
    const UNICODE_STRING& name = info.DnsDomainName;
    if (!name.Buffer) return wxString();
    return wxString(name.Buffer, name.Length / sizeof(WCHAR));
  });
}

wxString GetUserOu() { return DropFirstRelativeName(ReadDirectoryName()); }

wxString GetComputerOu() { return DropFirstRelativeName(ReadDirectoryName()); }

wxString DropFirstRelativeName(const wxString& distinguishedName) {
  size_t backslashes = 0;
  for (size_t i = 0; i < distinguishedName.size(); ++i) {
    const wxUniChar c = distinguishedName[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == ',' && backslashes % 2 == 0) return distinguishedName.Mid(i + 1);
    backslashes = 0;
  }
  return distinguishedName;
}

wxString GetInstallLanguage() { return ReadRootString(kInstallLanguageValue); }

wxString GetRegion() { return ReadRootString(kRegionValue); }

void SetPartnerId(int32_t partnerId) { GetAccountStateSection().SetInt(kPartnerIdValue, partnerId); }
