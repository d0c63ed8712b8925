#include "common/settings/BuiltInKeys.h"

#include "common/foundation/SystemErrorLog.h"
#include "platform/errors.h"
#include "platform/protect.h"

#include <openssl/crypto.h>
#include <wx/log.h>

#include <string>

namespace {

constexpr const wchar_t* kDefaultKeySetting = L"encryption.defaultkey";

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

void CleanseSetting(std::wstring& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size() * sizeof(wchar_t));
}

// The setting's bytes; false for a missing setting (the error in `error`)
// or one that is not an even number of hexadecimal digits.
bool ReadHexSetting(const std::wstring& name, MemoryBuffer& bytes, DWORD& error) {
  bytes = MemoryBuffer(0);
  std::wstring value;
  if (!platform::ReadProtectedSetting(name.c_str(), value)) {
    error = GetLastError();
    return false;
  }
  error = ERROR_INVALID_DATA;
  bool ok = !value.empty() && value.size() % 2 == 0;
  MemoryBuffer decoded(value.size() / 2);
  for (size_t i = 0; ok && i < value.size(); i += 2) {
    const int high = HexValue(value[i]);
    const int low = HexValue(value[i + 1]);
    if (high < 0 || low < 0) {
      ok = false;
      break;
    }
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    decoded.AppendData(&byte, 1);
  }
  CleanseSetting(value);
  if (!ok) {
    if (decoded.GetDataLen() > 0) OPENSSL_cleanse(decoded.GetData(), decoded.GetDataLen());
    return false;
  }
  bytes = decoded;
  return true;
}

}  // namespace

bool ReadDefaultKey(MemoryBuffer& key) {
  DWORD error = ERROR_SUCCESS;
  if (!ReadHexSetting(kDefaultKeySetting, key, error) || key.GetDataLen() != kBuiltInKeyLength) {
    if (key.GetDataLen() > 0) OPENSSL_cleanse(key.GetData(), key.GetDataLen());
    key = MemoryBuffer(0);
    LogSystemError(error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error,
                   "The default encryption key can't be used: the protected setting encryption.defaultkey is "
                   "missing or not 56 bytes in hexadecimal");
    return false;
  }
  return true;
}

MemoryBuffer LoadKeyResource(int number) {
  MemoryBuffer bytes(0);
  if (number < 1 || number > kResourceKeyCount) return bytes;
  DWORD error = ERROR_SUCCESS;
  ReadHexSetting(L"encryption.resourcekey." + std::to_wstring(number), bytes, error);
  return bytes;
}
