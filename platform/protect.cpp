// Data protection (CryptProtectData, CryptUnprotectData); see protect.h
// for the key files and the blob format.
#include "platform/protect.h"

#include "platform/buffers_internal.h"
#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/messages.h"
#include "platform/profiles.h"
#include "platform/protect_internal.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/unicode.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using platform::FailWith;
using platform::FillRandom;
using platform::protect::PublishFile;

// --- Key files ----------------------------------------------------------------

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kMachineKeyDirectory = "protect";
constexpr const char* kMachineKeyName = "machine.key";
constexpr const char* kUserKeyDirectory = ".config/Microsoft/Protect";
constexpr const char* kUserKeyName = "user.key";
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kKeyDirectoryMode = 0700;

enum class Scope : BYTE { kUser = 1, kMachine = 2 };

// A key in memory, wiped when it goes.
struct Key {
  unsigned char bytes[kKeySize];
  Key() = default;
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct KeyLocation {
  std::string directory;
  std::string path;
  // The directory's parent that must exist already (the user's profile
  // folder); empty for the machine key, whose directory the machine root
  // makes.
  std::string base;
};

DWORD LocateKey(Scope scope, KeyLocation& location) {
  if (scope == Scope::kMachine) {
    location.directory = platform::MachineRootFile(kMachineKeyDirectory);
    location.path = location.directory + "/" + kMachineKeyName;
    return ERROR_SUCCESS;
  }
  platform::Account account;
  if (!platform::FindAccountByUid(platform::CurrentUid(), account)) return ERROR_NO_SUCH_USER;
  location.base = platform::ProfileFolderOf(account.name, account.home);
  location.directory = location.base + "/" + kUserKeyDirectory;
  location.path = location.directory + "/" + kUserKeyName;
  return ERROR_SUCCESS;
}

// Reads a key file: ERROR_FILE_NOT_FOUND when there is none yet, the file
// error when it can't be opened, ERROR_INVALID_DATA when it is not a key.
DWORD ReadKey(const std::string& path, Key& key) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(errno);
  // One byte more than a key, so that a longer file is seen to be longer.
  unsigned char buffer[kKeySize + 1];
  size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t got = read(fd.Get(), buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::Win32ErrorFromErrno(errno);
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  if (length != kKeySize) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    char line[512];
    std::snprintf(line, sizeof line, "data protection: the key file %s is damaged (%s%zu bytes); it is left as it is",
                  path.c_str(), length > kKeySize ? "more than " : "", length > kKeySize ? kKeySize : length);
    platform::ReportDiagnostic(line);
    return ERROR_INVALID_DATA;
  }
  std::memcpy(key.bytes, buffer, kKeySize);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return ERROR_SUCCESS;
}

// Makes the directories of a user's key below the profile folder, as the
// thread's user: the profile folder itself must be there.
DWORD MakeUserKeyDirectory(const KeyLocation& location) {
  std::string path = location.base;
  std::string rest = std::string(kUserKeyDirectory) + "/";
  for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    path += "/" + rest.substr(0, slash);
    rest.erase(0, slash + 1);
    const mode_t mode = rest.empty() ? kKeyDirectoryMode : 0755;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
      return errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD CreateKey(Scope scope, const KeyLocation& location) {
  DWORD error = ERROR_SUCCESS;
  if (scope == Scope::kMachine) {
    if (platform::EnsureMachineRootDirectory(kMachineKeyDirectory, kKeyDirectoryMode).empty()) return GetLastError();
  } else if ((error = MakeUserKeyDirectory(location)) != ERROR_SUCCESS) {
    return error;
  }
  std::string bytes(kKeySize, '\0');
  if (!FillRandom(bytes.data(), bytes.size())) return platform::Win32ErrorFromErrno(errno);
  // Made with the thread's file-system identity, so a user's key is that
  // user's even when root makes it while impersonating.
  error = PublishFile(location.path, bytes, kKeyFileMode, 0, 0, false);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return error;
}

// The key of a scope. Sealing makes a missing key; opening a blob never
// does (no key: the blob can't be one of ours).
DWORD LoadKey(Scope scope, bool create, Key& key) {
  KeyLocation location;
  DWORD error = LocateKey(scope, location);
  if (error != ERROR_SUCCESS) return error;
  error = ReadKey(location.path, key);
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
  if (!create) return ERROR_INVALID_DATA;
  if ((error = CreateKey(scope, location)) != ERROR_SUCCESS) return error;
  // Whoever published first, this is the key every process uses now.
  return ReadKey(location.path, key);
}

// --- Blobs ------------------------------------------------------------------

constexpr BYTE kBlobMagic[4] = {'P', 'R', 'O', 'T'};
constexpr BYTE kBlobVersion = 1;
constexpr size_t kFixedHeaderSize = sizeof kBlobMagic + 1 + 1 + 4;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The parts of a blob, pointing into it.
struct BlobParts {
  Scope scope = Scope::kUser;
  size_t headerSize = 0;  // the authenticated header: everything before the nonce
  const BYTE* description = nullptr;
  size_t descriptionSize = 0;
  const BYTE* nonce = nullptr;
  const BYTE* ciphertext = nullptr;
  size_t ciphertextSize = 0;
  const BYTE* tag = nullptr;
};

bool ParseBlob(const BYTE* data, size_t size, BlobParts& parts) {
  if (size < kFixedHeaderSize + kNonceSize + kTagSize) return false;
  if (std::memcmp(data, kBlobMagic, sizeof kBlobMagic) != 0 || data[4] != kBlobVersion) return false;
  if (data[5] != static_cast<BYTE>(Scope::kUser) && data[5] != static_cast<BYTE>(Scope::kMachine)) return false;
  parts.scope = static_cast<Scope>(data[5]);
  const size_t descriptionSize = static_cast<size_t>(data[6]) | static_cast<size_t>(data[7]) << 8 |
                                 static_cast<size_t>(data[8]) << 16 | static_cast<size_t>(data[9]) << 24;
  if (descriptionSize > size - kFixedHeaderSize - kNonceSize - kTagSize) return false;
  parts.description = data + kFixedHeaderSize;
  parts.descriptionSize = descriptionSize;
  parts.headerSize = kFixedHeaderSize + descriptionSize;
  parts.nonce = data + parts.headerSize;
  parts.ciphertext = parts.nonce + kNonceSize;
  parts.ciphertextSize = size - parts.headerSize - kNonceSize - kTagSize;
  parts.tag = parts.ciphertext + parts.ciphertextSize;
  return true;
}

// Feeds bytes through the cipher in pieces an int can count; `out` null
// feeds additional data. GCM gives out as many bytes as it takes in.
bool Update(EVP_CIPHER_CTX* context, bool encrypt, BYTE* out, const BYTE* in, size_t size) {
  constexpr size_t kPiece = 1u << 30;
  while (size > 0) {
    const int piece = static_cast<int>(size < kPiece ? size : kPiece);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in, piece)
                           : EVP_DecryptUpdate(context, out, &written, in, piece);
    if (ok != 1) return false;
    in += piece;
    if (out) out += piece;
    size -= static_cast<size_t>(piece);
  }
  return true;
}

bool HasBytes(const DATA_BLOB* blob) { return blob && blob->cbData > 0; }

// The additional data: the blob's header, then the entropy.
bool AddAuthenticatedData(EVP_CIPHER_CTX* context, bool encrypt, const BYTE* header, size_t headerSize,
                          const DATA_BLOB* entropy) {
  if (!Update(context, encrypt, nullptr, header, headerSize)) return false;
  return !HasBytes(entropy) || Update(context, encrypt, nullptr, entropy->pbData, entropy->cbData);
}

DWORD Seal(const Key& key, Scope scope, const std::string& description, const DATA_BLOB* entropy,
           const DATA_BLOB& data, DATA_BLOB& out) {
  // A blob's size must fit a DWORD (sizes here are 64-bit, so the sum can't wrap).
  const size_t headerSize = kFixedHeaderSize + description.size();
  const size_t total = headerSize + kNonceSize + data.cbData + kTagSize;
  if (total > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  auto* blob = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, total));
  if (!blob) return ERROR_NOT_ENOUGH_MEMORY;

  std::memcpy(blob, kBlobMagic, sizeof kBlobMagic);
  blob[4] = kBlobVersion;
  blob[5] = static_cast<BYTE>(scope);
  for (int i = 0; i < 4; ++i) blob[6 + i] = static_cast<BYTE>(description.size() >> (8 * i));
  std::memcpy(blob + kFixedHeaderSize, description.data(), description.size());
  BYTE* nonce = blob + headerSize;
  BYTE* ciphertext = nonce + kNonceSize;
  BYTE* tag = ciphertext + data.cbData;

  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int finalSize = 0;
  const bool sealed = FillRandom(nonce, kNonceSize) && context &&
                      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
                      AddAuthenticatedData(context.get(), true, blob, headerSize, entropy) &&
                      Update(context.get(), true, ciphertext, data.pbData, data.cbData) &&
                      EVP_EncryptFinal_ex(context.get(), tag, &finalSize) == 1 &&
                      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!sealed) {
    LocalFree(blob);
    return ERROR_INTERNAL_ERROR;
  }
  out.cbData = static_cast<DWORD>(total);
  out.pbData = blob;
  return ERROR_SUCCESS;
}

// Opens a parsed blob into `out` (LocalAlloc). A tag that does not match
// (other key, other entropy, any changed byte) is ERROR_INVALID_DATA.
DWORD Open(const Key& key, const BYTE* blob, const BlobParts& parts, const DATA_BLOB* entropy, DATA_BLOB& out) {
  // A zero-byte block is still a block, so empty data comes back as one too.
  auto* plain = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, parts.ciphertextSize));
  if (!plain) return ERROR_NOT_ENOUGH_MEMORY;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int finalSize = 0;
  const bool ready = context &&
                     EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, parts.nonce) == 1 &&
                     AddAuthenticatedData(context.get(), false, blob, parts.headerSize, entropy) &&
                     Update(context.get(), false, plain, parts.ciphertext, parts.ciphertextSize) &&
                     EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                         const_cast<BYTE*>(parts.tag)) == 1;
  if (!ready || EVP_DecryptFinal_ex(context.get(), plain + parts.ciphertextSize, &finalSize) != 1) {
    OPENSSL_cleanse(plain, parts.ciphertextSize);
    LocalFree(plain);
    return ready ? ERROR_INVALID_DATA : ERROR_INTERNAL_ERROR;
  }
  out.cbData = static_cast<DWORD>(parts.ciphertextSize);
  out.pbData = plain;
  return ERROR_SUCCESS;
}

// A wide copy of the text for LocalFree, or null.
LPWSTR CopyToLocalMemory(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  platform::CopyWithNul(text, copy);
  return copy;
}

bool ValidBlob(const DATA_BLOB* blob) { return !blob || blob->cbData == 0 || blob->pbData; }

// The checks both calls make before they touch a key, in that order, with
// the output emptied once it is known to be there. False with the last error
// set when the call is refused.
bool AcceptCall(const char* function, const DATA_BLOB* dataIn, const DATA_BLOB* optionalEntropy, PVOID reserved,
                const CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags, DATA_BLOB* dataOut) {
  if (!dataIn || !dataOut || reserved || !ValidBlob(dataIn) || !ValidBlob(optionalEntropy))
    return FailWith(ERROR_INVALID_PARAMETER);
  dataOut->cbData = 0;
  dataOut->pbData = nullptr;
  if (promptStruct) {
    platform::FailUnsupported(function, "a prompt", ERROR_NOT_SUPPORTED);
    return false;
  }
  if (flags & ~(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE)) {
    platform::FailUnsupported(function, "a flag other than UI_FORBIDDEN and LOCAL_MACHINE", ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR dataDescription, DATA_BLOB* optionalEntropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags, DATA_BLOB* dataOut) {
  if (!AcceptCall("CryptProtectData", dataIn, optionalEntropy, reserved, promptStruct, flags, dataOut)) return FALSE;
  std::string description;
  if (dataDescription &&
      !platform::EncodeUtf8(dataDescription, description, platform::Malformed::kFail))
    return FailWith(ERROR_NO_UNICODE_TRANSLATION);

  const Scope scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) ? Scope::kMachine : Scope::kUser;
  Key key;
  DWORD error = LoadKey(scope, true, key);
  if (error == ERROR_SUCCESS) error = Seal(key, scope, description, optionalEntropy, *dataIn, *dataOut);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* dataDescription, DATA_BLOB* optionalEntropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags, DATA_BLOB* dataOut) {
  if (dataDescription) *dataDescription = nullptr;
  if (!AcceptCall("CryptUnprotectData", dataIn, optionalEntropy, reserved, promptStruct, flags, dataOut)) return FALSE;
  BlobParts parts;
  if (!ParseBlob(dataIn->pbData, dataIn->cbData, parts)) return FailWith(ERROR_INVALID_DATA);
  Key key;
  DWORD error = LoadKey(parts.scope, false, key);
  if (error == ERROR_SUCCESS) error = Open(key, dataIn->pbData, parts, optionalEntropy, *dataOut);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (dataDescription) {
    // Authenticated with the data, so it is the text the sealer gave.
    const std::wstring text = platform::DecodeUtf8(
        std::string(reinterpret_cast<const char*>(parts.description), parts.descriptionSize));
    *dataDescription = CopyToLocalMemory(text);
    if (!*dataDescription) {
      OPENSSL_cleanse(dataOut->pbData, dataOut->cbData);
      LocalFree(dataOut->pbData);
      dataOut->cbData = 0;
      dataOut->pbData = nullptr;
      return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  return TRUE;
}

namespace platform {
namespace protect {

DWORD PublishFile(const std::string& path, const std::string& contents, mode_t mode, uid_t owner, gid_t group,
                  bool chownFile) {
  std::string temporary = path + ".XXXXXX";
  platform::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) return platform::Win32ErrorFromErrno(errno);
  int failure = 0;
  if ((chownFile && fchown(fd.Get(), owner, group) != 0) || fchmod(fd.Get(), mode) != 0 ||
      !platform::WriteAll(fd.Get(), contents) || fsync(fd.Get()) != 0 || !fd.Close())
    failure = errno;
  if (failure == 0 && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = errno;
  unlink(temporary.c_str());
  return failure == 0 ? ERROR_SUCCESS : platform::Win32ErrorFromErrno(failure);
}

}  // namespace protect
}  // namespace platform
