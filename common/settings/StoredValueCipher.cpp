#include "common/settings/StoredValueCipher.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/settings/SettingsLogTexts.h"
#include "common/settings/SettingsSection.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/protect.h"
#include "platform/root.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <wx/log.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace {

// The switch of the data-protection layer: state.dpapi, machine scope.
constexpr const char* kDpapiValue = "dpapi";
constexpr bool kDpapiDefault = true;

constexpr size_t kStoredValueKeyLength = 56;
constexpr size_t kStoredValueIvLength = 8;
constexpr size_t kBlockSize = 8;

// An object made on first use and never destroyed: other threads may still
// use it while the process exits, after static destructors have run.
template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

// --- The switch ----------------------------------------------------------------

bool IsDataProtectionOn() {
  // A section of its own, so that the switch is read the same way in every
  // program whatever sections it has made.
  static Immortal<SettingsSection> state(kStateSection, true);
  return state.Get().GetBool(kDpapiValue, kDpapiDefault, false);
}

DWORD ProtectionFlags(bool machineScope) {
  return CRYPTPROTECT_UI_FORBIDDEN | (machineScope ? CRYPTPROTECT_LOCAL_MACHINE : 0);
}

MemoryBuffer CopyOf(const void* bytes, size_t count) {
  MemoryBuffer copy(count);
  if (count > 0) copy.AppendData(bytes, count);
  return copy;
}

// --- The key and IV ------------------------------------------------------------

// The secrets belong to the machine root they were read from: a process
// whose root changes (a test's next machine root) reads them again.
struct StoredValueSecrets {
  std::mutex lock;
  bool loaded = false;
  bool failureLogged = false;
  std::string root;
  std::string key;
  std::string iv;
};

StoredValueSecrets& Secrets() {
  static Immortal<StoredValueSecrets> secrets;
  return secrets.Get();
}

bool IsStoredValueKey(const std::wstring& text) {
  if (text.size() != kStoredValueKeyLength) return false;
  for (const wchar_t c : text) {
    if (c < L' ' || c > L'~') return false;
  }
  return true;
}

bool IsStoredValueIv(const std::wstring& text) {
  if (text.size() != kStoredValueIvLength) return false;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

void Cleanse(std::wstring& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size() * sizeof(wchar_t));
}

// Reads one setting; on failure returns the error, ERROR_INVALID_DATA for a
// value of the wrong form.
DWORD ReadSecret(const wchar_t* name, bool (*valid)(const std::wstring&), std::string& out) {
  std::wstring value;
  if (!platform::ReadProtectedSetting(name, value)) return GetLastError();
  const bool ok = valid(value);
  if (ok) out.assign(value.begin(), value.end());  // ASCII, checked above
  Cleanse(value);
  return ok ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Whether the pair is loaded; reads it when it is not yet.
// Copies of the key and IV, read from the protected settings the first
// time (and again when the machine root changed).
bool LoadSecrets(std::string& keyCopy, std::string& ivCopy) {
  StoredValueSecrets& secrets = Secrets();
  std::lock_guard<std::mutex> guard(secrets.lock);
  const std::string root = platform::MachineRootPath();
  if (secrets.loaded && secrets.root == root) {
    keyCopy = secrets.key;
    ivCopy = secrets.iv;
    return true;
  }
  std::string key;
  std::string iv;
  const wchar_t* failed = platform::kStoredValueKeySetting;
  DWORD error = ReadSecret(platform::kStoredValueKeySetting, IsStoredValueKey, key);
  if (error == ERROR_SUCCESS) {
    failed = platform::kStoredValueIvSetting;
    error = ReadSecret(platform::kStoredValueIvSetting, IsStoredValueIv, iv);
  }
  if (error != ERROR_SUCCESS) {
    if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
    if (!secrets.failureLogged) {
      secrets.failureLogged = true;
      LogSystemError(error, wxString::Format("Secret settings can't be stored or read: the protected setting %s is "
                                             "missing or malformed",
                                             wxString(failed)));
    }
    return false;
  }
  if (!secrets.key.empty()) OPENSSL_cleanse(&secrets.key[0], secrets.key.size());
  secrets.key = std::move(key);
  secrets.iv = std::move(iv);
  secrets.root = root;
  secrets.loaded = true;
  keyCopy = secrets.key;
  ivCopy = secrets.iv;
  return true;
}

// Wipes a copy of a secret when it goes.
struct CleansedText {
  std::string text;
  ~CleansedText() {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

// --- The cipher ------------------------------------------------------------------

// Blowfish lives in OpenSSL's legacy provider. It is loaded into a library
// context of its own, so that the rest of the process (TLS above all) keeps
// the default provider and nothing else. Made once, kept for the process.
struct Blowfish {
  OSSL_LIB_CTX* library = nullptr;
  OSSL_PROVIDER* provider = nullptr;
  EVP_CIPHER* cipher = nullptr;
};

const EVP_CIPHER* BlowfishCbc() {
  static const Blowfish blowfish = [] {
    Blowfish made;
    made.library = OSSL_LIB_CTX_new();
    if (made.library) made.provider = OSSL_PROVIDER_load(made.library, "legacy");
    if (made.provider) made.cipher = EVP_CIPHER_fetch(made.library, "BF-CBC", nullptr);
    if (!made.cipher)
      wxLogError(
          "Secret settings can't be stored or read: Blowfish-CBC is not available (OpenSSL's legacy provider "
          "could not be loaded)");
    return made;
  }();
  return blowfish.cipher;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the cipher over the whole input. False when the key is unavailable,
// the cipher fails or, decrypting, the final step finds no valid padding (a
// partial last block included); then `out` holds nothing.
bool RunCipher(bool encrypt, const MemoryBuffer& in, MemoryBuffer& out) {
  out = MemoryBuffer(0);
  CleansedText key, iv;
  if (!LoadSecrets(key.text, iv.text)) return false;
  const EVP_CIPHER* cipher = BlowfishCbc();
  if (!cipher) return false;
  const size_t length = in.GetDataLen();
  if (length > static_cast<size_t>(INT_MAX) - kBlockSize) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The key length stays at the cipher's default of 16 bytes: the rest of
  // the 56 characters takes no part.
  if (!context ||
      EVP_CipherInit_ex2(context.get(), cipher, reinterpret_cast<const unsigned char*>(key.text.data()),
                         reinterpret_cast<const unsigned char*>(iv.text.data()), encrypt ? 1 : 0, nullptr) != 1)
    return false;
  // One block more than the input: the padding block when encrypting, and
  // what the decrypting update step may write ahead of the final one.
  MemoryBuffer result(length + kBlockSize);
  auto* bytes = static_cast<unsigned char*>(result.GetWriteBuf(length + kBlockSize));
  int updated = 0;
  if (length > 0 && EVP_CipherUpdate(context.get(), bytes, &updated, static_cast<const unsigned char*>(in.GetData()),
                                     static_cast<int>(length)) != 1)
    return false;
  int finished = 0;
  const bool ok = EVP_CipherFinal_ex(context.get(), bytes + updated, &finished) == 1;
  if (!ok) {
    OPENSSL_cleanse(bytes, length + kBlockSize);
    return false;
  }
  result.SetDataLen(static_cast<size_t>(updated) + static_cast<size_t>(finished));
  out = result;
  return true;
}

}  // namespace

bool EncryptStoredValue(const MemoryBuffer& plaintext, MemoryBuffer& ciphertext) {
  return RunCipher(true, plaintext, ciphertext);
}

MemoryBuffer DecryptStoredValue(const MemoryBuffer& ciphertext) {
  MemoryBuffer plaintext(0);
  if (ciphertext.GetDataLen() == 0) return plaintext;
  RunCipher(false, ciphertext, plaintext);
  return plaintext;
}

bool ProtectValue(const MemoryBuffer& value, bool machineScope, MemoryBuffer& protectedValue) {
  if (!IsDataProtectionOn()) {
    protectedValue = CopyOf(value.GetData(), value.GetDataLen());
    return true;
  }
  DATA_BLOB in = {static_cast<DWORD>(value.GetDataLen()), static_cast<BYTE*>(value.GetData())};
  DATA_BLOB out = {0, nullptr};
  if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, ProtectionFlags(machineScope), &out)) {
    // Storing the value with layer 1 only would leave it readable to anyone
    // who can read the shared key: the write fails instead.
    wxLogError(settings_text::kProtectFailedLog, static_cast<int>(GetLastError()));
    return false;
  }
  protectedValue = CopyOf(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

MemoryBuffer UnprotectValue(const MemoryBuffer& value, bool machineScope) {
  if (!IsDataProtectionOn()) return CopyOf(value.GetData(), value.GetDataLen());
  DATA_BLOB in = {static_cast<DWORD>(value.GetDataLen()), static_cast<BYTE*>(value.GetData())};
  DATA_BLOB out = {0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, ProtectionFlags(machineScope), &out)) {
    // The switch stays on: turned off, it would make every value that does
    // open unreadable from now on.
    wxLogError(settings_text::kUnprotectFailedLog, static_cast<int>(GetLastError()));
    return MemoryBuffer(0);
  }
  MemoryBuffer result = CopyOf(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

std::string GetStoredValueKey() {
  std::string key, iv;
  return LoadSecrets(key, iv) ? key : std::string();
}

std::string GetStoredValueIv() {
  std::string key, iv;
  return LoadSecrets(key, iv) ? iv : std::string();
}
