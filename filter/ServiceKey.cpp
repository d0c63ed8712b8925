// The service key over the layer's Win32 registry.
#include "filter/ServiceKey.h"

#include "filter/WideText.h"
#include "platform/errors.h"
#include "platform/registry.h"

#include <cwctype>
#include <vector>

namespace {

constexpr int32_t kStatusSuccess = 0;
// The failure codes have their top bit set, so they are negative as int32_t and need the cast.
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr int32_t kStatusObjectTypeMismatch = static_cast<int32_t>(0xC0000024u);
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034u);
constexpr char16_t kMachinePrefix[] = u"\\Registry\\Machine\\";

// Copies unit by unit, so a surrogate pair stays two elements. Key paths and value names go this
// way; string data goes through wide_text.
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::u16string Narrow(const std::wstring& text) { return wide_text::Utf16Of(text); }

std::wstring WideFromUtf16(const std::u16string& text) { return wide_text::WideOf(text.data(), text.size()); }

// Both not-found errors become one status, so a caller of the read functions can't tell a missing
// key from a missing value.
int32_t StatusOf(LSTATUS error) {
  switch (error) {
    case ERROR_SUCCESS: return kStatusSuccess;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return kStatusObjectNameNotFound;
    case ERROR_ACCESS_DENIED: return kStatusAccessDenied;
    default: return kStatusUnsuccessful;
  }
}

// The subkey of HKLM the kernel path names; false for any other hive.
bool MachineSubkey(const std::u16string& keyPath, std::wstring& subkey) {
  const std::u16string prefix = kMachinePrefix;
  // A path that is just the prefix is refused too, since an empty subkey would name HKLM itself.
  // The check also keeps the loop below inside keyPath.
  if (keyPath.size() <= prefix.size()) return false;
  // Case is ignored, as in registry names: "\REGISTRY\MACHINE\System" gives the subkey "System".
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(static_cast<wint_t>(keyPath[i])) != std::towlower(static_cast<wint_t>(prefix[i]))) return false;
  subkey = Wide(keyPath.substr(prefix.size()));
  return true;
}

// Owns one open registry key for the length of a call. A failed open is kept in Error() and not
// thrown, so Error() has to be checked before Get() is used.
class Key {
 public:
  Key(const std::u16string& keyPath, REGSAM access) {
    std::wstring subkey;
    if (!MachineSubkey(keyPath, subkey)) {
      // A path outside the machine hive is reported like a missing key, without asking the
      // registry.
      error_ = ERROR_FILE_NOT_FOUND;
      return;
    }
    error_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, access, &key_);
  }
  ~Key() {
    // Both ways to fail leave error_ set, so only a handle that was really opened is closed.
    if (error_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LSTATUS Error() const { return error_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS error_ = ERROR_SUCCESS;
};

}  // namespace

std::u16string ServiceKeyPath(const std::u16string& serviceName) {
  return std::u16string(kMachinePrefix) + u"System\\CurrentControlSet\\Services\\" + serviceName;
}

int32_t OpenServiceKeyForReading(const std::u16string& keyPath) {
  Key key(keyPath, KEY_READ);
  return StatusOf(key.Error());
}

int32_t ReadServiceKeyDword(const std::u16string& keyPath, const char16_t* value, uint32_t* data) {
  Key key(keyPath, KEY_READ);
  if (key.Error() != ERROR_SUCCESS) return StatusOf(key.Error());
  DWORD type = 0;
  DWORD read = 0;
  DWORD size = sizeof read;
  const std::wstring name = Wide(value);
  const LSTATUS error = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&read), &size);
  if (error != ERROR_SUCCESS) return StatusOf(error);
  // The size is checked as well as the type, because a REG_DWORD value can be stored with fewer
  // than 4 bytes. The caller's data is written only once both fit.
  if (type != REG_DWORD || size != sizeof read) return kStatusObjectTypeMismatch;
  *data = read;
  return kStatusSuccess;
}

int32_t ReadServiceKeyString(const std::u16string& keyPath, const char16_t* value, std::u16string* data) {
  Key key(keyPath, KEY_READ);
  if (key.Error() != ERROR_SUCCESS) return StatusOf(key.Error());
  const std::wstring name = Wide(value);
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call gives just the type and the size in bytes, so a value of another
  // type is refused before anything is allocated.
  LSTATUS error = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (error != ERROR_SUCCESS) return StatusOf(error);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return kStatusObjectTypeMismatch;
  // The extra element holds the bytes lost in the division: with a 4-byte wchar_t, 10 bytes give 2
  // + 1 elements, 12 bytes. It also keeps the buffer from being empty for a value without data.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  error = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (error != ERROR_SUCCESS) return StatusOf(error);
  // The second call has set size to the bytes it stored. The scan is bounded by that, as string
  // data need not end in a zero; data of "ab", a zero and "c" gives "ab".
  const size_t characters = size / sizeof(wchar_t);
  size_t length = 0;
  while (length < characters && buffer[length] != L'\0') ++length;
  *data = Narrow(std::wstring(buffer.data(), length));
  return kStatusSuccess;
}

int32_t WriteServiceKeyString(const std::u16string& keyPath, const char16_t* value, const std::u16string& data) {
  // Opening does not create: a missing key comes back as not found and nothing is written.
  Key key(keyPath, KEY_SET_VALUE);
  if (key.Error() != ERROR_SUCCESS) return StatusOf(key.Error());
  const std::wstring name = Wide(value);
  const std::wstring text = WideFromUtf16(data);
  const LSTATUS error = RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                       static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  return StatusOf(error);
}
