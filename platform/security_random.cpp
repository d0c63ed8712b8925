// CryptAcquireContextW, CryptGenRandom and CryptReleaseContext (see
// security.h): contexts for the random numbers the kernel gives, and the
// key containers they may name, kept as records under the machine root.
#include "platform/security.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security_internal.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using platform::FailWith;

// Records lie below the machine root at crypto/<owner>/<name in hex>, where the owner is "machine"
// for CRYPT_MACHINE_KEYSET and otherwise the calling user's SID text.
constexpr const char* kCryptoDirectory = "crypto";
constexpr const char* kMachineContainers = "machine";
const wchar_t* const kProviderNames[] = {
    L"Microsoft Base Cryptographic Provider v1.0",
    L"Microsoft Enhanced Cryptographic Provider v1.0",
    L"Microsoft Strong Cryptographic Provider",
};
// CRYPT_SILENT is accepted but changes nothing here. CRYPT_DELETEKEYSET is not in the mask because
// it gets its own answer earlier.
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;

// A handle is a number listed in `open`, not a pointer, so a stale one can be looked up without
// touching freed memory. `next` only counts up, so a released number does not come back at the
// next acquire. Both fields are used under `lock`.
struct Providers {
  std::mutex lock;
  std::vector<HCRYPTPROV> open;
  HCRYPTPROV next = 0x1000;
};

Providers& OpenProviders() {
  static Providers providers;
  return providers;
}

// Takes the lock itself, and the mutex is not recursive, so a caller that already holds it would
// deadlock.
bool IsOpenProvider(HCRYPTPROV provider) {
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  return std::find(providers.open.begin(), providers.open.end(), provider) != providers.open.end();
}

// A container's record file: its name in hexadecimal UTF-8, so that any
// name is one plain file name.
std::string ContainerFileName(const std::wstring& name) {
  const std::string utf8 = platform::WindowsNameToLinux(name);
  std::string hex;
  // The bytes are read as unsigned so that `c >> 4` stays within 0 to 15; a negative char would
  // index before the table. The bytes of "Ab" give "4162".
  for (unsigned char c : utf8) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Opens or makes the named container's record; the error is an NTE_ code
// or a Win32 one.
bool OpenContainer(LPCWSTR container, DWORD flags, DWORD& error) {
  std::wstring name;
  // A null and an empty name both mean the default container, which is named after the calling
  // account.
  if (container && *container) {
    name = container;
  } else if (!platform::security::CurrentAccountName(name)) {
    error = GetLastError();
    return false;
  }
  const std::string owner =
      (flags & CRYPT_MACHINE_KEYSET) ? std::string(kMachineContainers)
                                     : platform::WindowsNameToLinux(platform::CurrentUserSidString());
  const std::string relative = std::string(kCryptoDirectory) + "/" + owner;
  // Without CRYPT_NEWKEYSET nothing is created: the record only has to exist, and its content is
  // not read.
  if (!(flags & CRYPT_NEWKEYSET)) {
    if (access(platform::MachineRootFile(relative + "/" + ContainerFileName(name)).c_str(), F_OK) == 0) return true;
    error = NTE_BAD_KEYSET;
    return false;
  }
  const std::string directory = platform::EnsureMachineRootDirectory(relative, 0700);
  if (directory.empty()) {
    error = GetLastError();
    return false;
  }
  // O_EXCL makes the existence check and the creation one step, so of two callers making the same
  // container one succeeds and the other gets NTE_EXISTS. Nothing is written: the empty file is
  // the whole record.
  const int fd = open((directory + "/" + ContainerFileName(name)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? NTE_EXISTS : platform::Win32ErrorFromErrno(errno);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags) {
  if (!provider) return FailWith(ERROR_INVALID_PARAMETER);
  if (type != PROV_RSA_FULL) return FailWith(NTE_BAD_PROV_TYPE);
  // A null provider name is accepted; a given one must match exactly, case included.
  if (providerName && std::none_of(std::begin(kProviderNames), std::end(kProviderNames),
                                   [providerName](const wchar_t* known) { return std::wcscmp(known, providerName) == 0; })) {
    platform::FailUnsupported("CryptAcquireContextW", "a provider other than Microsoft's base RSA ones",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Tested before the mask below, which would otherwise report this flag as NTE_BAD_FLAGS.
  if (flags & CRYPT_DELETEKEYSET) {
    platform::FailUnsupported("CryptAcquireContextW", "deleting a key container", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // CRYPT_VERIFYCONTEXT is several bits wide, so all of them must be set, not just one. Such a
  // context has no container, hence the refusal of a name or of CRYPT_NEWKEYSET with it.
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  if ((flags & ~kAcquireFlags) != 0 || (verify && (flags & CRYPT_NEWKEYSET))) return FailWith(NTE_BAD_FLAGS);
  if (verify && container) return FailWith(NTE_BAD_FLAGS);
  DWORD error = ERROR_SUCCESS;
  // The file work is done before the lock is taken, and a failure here leaves no handle behind.
  if (!verify && !OpenContainer(container, flags, error)) return FailWith(error);
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  *provider = providers.next++;
  providers.open.push_back(*provider);
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (!IsOpenProvider(provider)) return FailWith(NTE_BAD_UID);
  // A null buffer is allowed only for a length of zero.
  if (!buffer && length > 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (!platform::FillRandom(buffer, length)) return platform::FailWithErrno();
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) return FailWith(NTE_BAD_FLAGS);
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  // Searching and erasing under one lock means that of two threads releasing the same handle only
  // one succeeds. The container's record stays on disk.
  const auto it = std::find(providers.open.begin(), providers.open.end(), provider);
  if (it == providers.open.end()) return FailWith(NTE_BAD_UID);
  providers.open.erase(it);
  return TRUE;
}
