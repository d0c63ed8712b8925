#include "common/foundation/RandomBytes.h"

#include "common/foundation/FoundationResults.h"
#include "platform/errors.h"
#include "platform/security.h"

#include <wx/log.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

// A verification context of the default provider, released when the scope
// ends.
class CryptContext {
 public:
  CryptContext() {
    if (Acquire(CRYPT_VERIFYCONTEXT)) return;
    // A system whose default key set was never made wants it made first.
    if (GetLastError() == NTE_BAD_KEYSET) Acquire(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET);
  }
  ~CryptContext() {
    if (provider_) CryptReleaseContext(provider_, 0);
  }
  CryptContext(const CryptContext&) = delete;
  CryptContext& operator=(const CryptContext&) = delete;

  bool IsOk() const { return provider_ != 0; }

  // The provider takes a 32-bit count: longer runs go in pieces.
  bool Fill(void* bytes, size_t count) const {
    auto* next = static_cast<BYTE*>(bytes);
    while (count > 0) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, std::numeric_limits<DWORD>::max()));
      if (!CryptGenRandom(provider_, piece, next)) return false;
      next += piece;
      count -= piece;
    }
    return true;
  }

 private:
  bool Acquire(DWORD flags) {
    if (CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, flags)) return true;
    provider_ = 0;
    return false;
  }

  HCRYPTPROV provider_ = 0;
};

}  // namespace

int GenerateRandomBytes(MemoryBuffer& buffer, size_t minimum, size_t maximum) {
  const CryptContext context;
  if (!context.IsOk()) {
    wxLogError("Unable to acquire a cryptographic context: %d", static_cast<int>(GetLastError()));
    return foundation_result::kResultCryptoProviderFailed;
  }

  if (maximum == 0) maximum = minimum;
  size_t length = minimum;
  if (maximum != minimum) {
    uint32_t r = 0;
    if (!context.Fill(&r, sizeof r)) {
      wxLogError("Unable to generate random bytes: %d", static_cast<int>(GetLastError()));
      return foundation_result::kResultCryptoProviderFailed;
    }
    length = minimum + r % (maximum - minimum);
  }

  void* bytes = nullptr;
  try {
    bytes = buffer.GetWriteBuf(length);
  } catch (const std::bad_alloc&) {
    return foundation_result::kResultNoMemory;
  }
  if (!context.Fill(bytes, length)) {
    wxLogError("Unable to generate a random byte: %d", static_cast<int>(GetLastError()));
    // Whatever the provider may have written is no secret to hand on.
    if (length > 0) std::memset(bytes, 0, length);
    return foundation_result::kResultCryptoProviderFailed;
  }
  buffer.SetDataLen(length);
  return foundation_result::kResultSuccess;
}
